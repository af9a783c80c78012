#pragma once
// An image's body on its way from the socket to its file: each piece is
// written as it arrives, so no image is ever held whole in memory.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mirror/files/image_file.h"
#include "mirror/net/http_client.h"

namespace pixiv {

class image_body final : public body_consumer {
public:
    // The image's file is to be `folder`/`file_name`.
    image_body(std::string folder, std::string file_name);

    // With status 200 and the name free, opens the unnamed file the pieces go
    // into; otherwise every piece is dropped. A name already there is
    // looked at before anything is written, so a re-run into a folder that
    // can take no new file still reports every image it holds.
    void begin(long status, std::int64_t announced) override;
    void take(std::string_view piece) override;

    // After the whole body: names the file, exclusively. False when the name
    // was there already, at the start or by now. Throws std::system_error.
    bool publish();
    std::uint64_t written() const { return file_ ? file_->size() : 0; }

private:
    std::string folder_;
    std::string file_name_;
    std::optional<unpublished_file> file_;
    bool name_taken_ = false;
};

} // namespace pixiv
