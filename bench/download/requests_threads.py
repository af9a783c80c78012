#!/usr/bin/env python3
"""What a script-language downloader typically does: one thread per image,
each with a plain requests.get (so its own connection), all started at once.

usage: requests_threads.py JOBS.json CA.pem
JOBS.json: [{"url": ..., "headers": {name: value}, "out": path}, ...]
"""
import json
import sys
import threading

import requests


def fetch(job, ca, failures):
    try:
        answer = requests.get(job["url"], headers=job["headers"], verify=ca, timeout=(15, 120))
        if answer.status_code != 200:
            raise RuntimeError(f"status {answer.status_code}")
        with open(job["out"], "wb") as f:
            f.write(answer.content)
    except Exception as e:  # a failed image is counted, the others go on
        failures.append(f"{job['url']}: {e}")


def main():
    jobs = json.load(open(sys.argv[1]))
    ca = sys.argv[2]
    failures = []
    threads = [threading.Thread(target=fetch, args=(job, ca, failures)) for job in jobs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for line in failures[:10]:
        print(line, file=sys.stderr)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
