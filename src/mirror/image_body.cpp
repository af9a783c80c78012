#include "mirror/image_body.h"

#include <curl/curl.h>
#include <re2/re2.h>

#include <utility>

namespace pixiv {

image_body::image_body(std::string folder, std::string file_name)
    : folder_(std::move(folder)), file_name_(std::move(file_name))
{}

std::vector<std::string> image_body::resume_lines()
{
    asked_from_ = continuable_ && file_ ? file_->size() : 0;
    if (asked_from_ == 0) return {};
    std::vector<std::string> lines = {"Range: bytes=" + std::to_string(asked_from_) + "-"};
    // A server that finds the image changed then sends it whole. A weak ETag
    // cannot serve there, and the date only where there is no ETag.
    const std::string& validator = etag_.empty() ? last_modified_ : etag_;
    if (!validator.empty() && !validator.starts_with("W/")) lines.push_back("If-Range: " + validator);
    return lines;
}

void image_body::begin(const answer_start& start)
{
    taking_ = false;
    if (asked_from_ > 0 && start.status == 206) return continue_body(start);
    if (asked_from_ > 0 && start.status == 416) start_over("answered 416");
    if (start.status != 200) return;
    taking_ = true;
    continuable_ = start.content_encoding.empty() || start.content_encoding == "identity";
    size_ = start.announced;
    etag_ = start.etag;
    last_modified_ = start.last_modified;
    if (file_) return file_->restart();
    name_taken_ = name_taken(folder_ + "/" + file_name_);
    if (!name_taken_) file_.emplace(folder_, file_name_);
}

void image_body::continue_body(const answer_start& start)
{
    // "bytes <first>-<last>/<size or *>": the rest of the same image, from
    // the byte asked for, or nothing of it is taken.
    static const RE2 range(R"(bytes\s+(\d+)-\d+/(\d+|\*))");
    std::uint64_t first = 0;
    std::string size;
    if (!RE2::FullMatch(start.content_range, range, &first, &size) || first != asked_from_)
        start_over("it began at another byte than asked");
    if (size_ >= 0 && size != "*" && size != std::to_string(size_)) start_over("the image changed its size");
    const bool other_tag = !etag_.empty() && !start.etag.empty() && start.etag != etag_;
    const bool other_date =
        !last_modified_.empty() && !start.last_modified.empty() && start.last_modified != last_modified_;
    if (other_tag || other_date) start_over("the image changed on the server");
    if (!start.content_encoding.empty() && start.content_encoding != "identity") start_over("it came encoded");
    taking_ = true;
}

void image_body::start_over(const std::string& why)
{
    continuable_ = false; // the next request asks for the whole image
    throw http_error("the rest of the image refused: " + why, CURLE_RANGE_ERROR);
}

void image_body::take(std::string_view piece)
{
    if (!taking_ || !file_) return;
    file_->write_all(piece);
}

bool image_body::publish()
{
    return !name_taken_ && file_ && file_->publish();
}

} // namespace pixiv
