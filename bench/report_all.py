#!/usr/bin/python3
"""Remakes every generated table of docs/benchmarks.md, and the download
plot, from the saved results in bench/results/, running nothing.

Each benchmark's run step saves its per-round samples there (listing.json,
listing-filters.json, download-MIX.json, image-size.json, startup.json,
archive-rerun.json, watch.json); this step alone turns them into tables,
so that a table on the page is always the report of results kept in the
repository. A table sits between `<!-- NAME:begin -->` and
`<!-- NAME:end -->`; nothing outside such a pair is touched.

usage: /usr/bin/python3 bench/report_all.py [--results DIR] [--doc FILE] [--plot FILE]
                                           [--check]
"""
import argparse
import json
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE / "download"))
import archive_rerun  # noqa: E402
import filter_table  # noqa: E402
import image_size_bench  # noqa: E402
from bench_setup import MIXES  # noqa: E402
import listing_table  # noqa: E402
import report  # noqa: E402
import startup_bench  # noqa: E402
import watch_bench  # noqa: E402

REPO = HERE.parent


def all_sections(results: Path):
    """{section name: text} of every saved result, and the download mixes
    the plot shows ({mix name: saved results})."""
    sections, plotted = {}, {}
    for path in sorted(results.glob("*.json")):
        saved = json.loads(path.read_text(encoding="utf-8"))
        if path.stem == "listing":
            sections.update(listing_table.sections(saved))
        elif path.stem == "startup":
            sections.update(startup_bench.sections(saved))
        elif path.stem == "listing-filters":
            sections.update(filter_table.sections(saved))
        elif path.stem == "image-size":
            sections.update(image_size_bench.sections(saved))
        elif path.stem == "watch":
            sections.update(watch_bench.sections(saved))
        elif path.stem == "archive-rerun":
            sections.update(archive_rerun.sections(saved))
        elif path.stem.startswith("download-"):
            for name, result in saved["mixes"].items():
                sections.update(report.mix_sections(name, result))
                if not path.stem.endswith("-relay"):
                    plotted[name] = result
        else:
            sys.exit(f"{path}: no benchmark saves results under this name")
    # The plot's columns in the mixes' own order, smallest images first.
    order = list(MIXES)
    return sections, {n: plotted[n] for n in sorted(plotted, key=order.index)}


def markers(text):
    """The names of the document's generated sections, in order."""
    return [line[len("<!-- "):-len(":begin -->")] for line in text.splitlines()
            if line.startswith("<!-- ") and line.endswith(":begin -->")]


def fill(text, sections):
    """The document with every marked section's text replaced."""
    for name in markers(text):
        if name not in sections:
            continue
        begin, end = f"<!-- {name}:begin -->", f"<!-- {name}:end -->"
        head, rest = text.split(begin, 1)
        _, tail = rest.split(end, 1)
        text = f"{head}{begin}\n{sections[name].rstrip()}\n{end}{tail}"
    return text


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--results", default=str(REPO / "bench/results"))
    ap.add_argument("--doc", default=str(REPO / "docs/benchmarks.md"))
    ap.add_argument("--plot", default=str(REPO / "docs/benchmark-download.png"))
    ap.add_argument("--check", action="store_true",
                    help="write nothing; fail if the document's tables differ from the "
                         "report of the saved results")
    args = ap.parse_args()

    sections, plotted = all_sections(Path(args.results))
    doc = Path(args.doc)
    text = doc.read_text(encoding="utf-8")
    names = markers(text)
    # A marked section without results would keep figures no run backs; a
    # result without a place would be measured for nothing.
    problems = [f"{doc}: section {n} has no saved results" for n in names if n not in sections]
    problems += [f"{doc}: no section for {n}" for n in sections if n not in names]
    remade = fill(text, sections)
    if args.check:
        if remade != text:
            problems.append(f"{doc}: its tables are not the report of {args.results}; "
                            "run bench/report_all.py")
    else:
        doc.write_text(remade, encoding="utf-8")
        print(f"{doc}: {len(sections)} sections from {args.results}")
        try:
            if plotted and report.plot(plotted, Path(args.plot)):
                print(f"wrote {args.plot}")
        except ImportError:
            problems.append(f"{args.plot}: not remade, this Python has no matplotlib "
                            "(Debian's /usr/bin/python3 with python3-matplotlib has)")
    for p in problems:
        print(p, file=sys.stderr)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
