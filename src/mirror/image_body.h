#pragma once
// An image's body on its way from the socket to its file: each piece is
// written as it arrives, so no image is ever held whole in memory. A body cut
// short is asked for again from the byte it reached, into the same file, as
// long as the server's answers show that the rest belongs to the same image.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/files/image_file.h"
#include "mirror/net/http_client.h"

namespace pixiv {

class image_body final : public body_consumer {
public:
    // The image's file is to be `folder`/`file_name`.
    image_body(std::string folder, std::string file_name);

    // The header lines that ask for the rest of the body, for the next
    // request: none while nothing is kept that the next answer may continue.
    std::vector<std::string> resume_lines();

    // With status 200 and the name free, opens the unnamed file the pieces go
    // into (or empties it: the image starts over); otherwise every piece is
    // dropped. A name already there is looked at before anything is written,
    // so a re-run into a folder that can take no new file still reports every
    // image it holds. A 206 that continues what was asked for adds to the
    // file; one that does not, or a 416, throws http_error (CURLE_RANGE_ERROR)
    // and the next request asks for the whole image.
    void begin(const answer_start& start) override;
    void take(std::string_view piece) override;

    // Whether the last answer brought the image: whole, or the rest of it.
    bool brought_image() const { return taking_; }
    // After the whole body: names the file, exclusively. False when the name
    // was there already, at the start or by now. Throws std::system_error.
    bool publish();
    std::uint64_t written() const { return file_ ? file_->size() : 0; }

private:
    void continue_body(const answer_start& start);
    [[noreturn]] void start_over(const std::string& why);

    std::string folder_;
    std::string file_name_;
    std::optional<unpublished_file> file_;
    bool name_taken_ = false;
    bool taking_ = false;          // the last answer's pieces go into the file
    std::uint64_t asked_from_ = 0; // the first byte the last request asked for
    // What the first whole answer told of the image; only an answer without
    // content coding can be continued, its bytes being the image's own.
    bool continuable_ = false;
    std::int64_t size_ = -1;
    std::string etag_, last_modified_;
};

} // namespace pixiv
