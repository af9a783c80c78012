/*
 * Fetches one image through the pooled HTTP client and stores it under its final name from the
 * moment the file is created. The whole body is in memory by then, so a failed request or a status
 * other than 200 creates no image file. The new descriptor passes to an owner that removes the
 * file again unless it was closed without error, so keep comes last, after the whole write. A
 * refused status or a taken name ends in a log line and a normal return.
 */
#include "mirror/files/image_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "mirror/files/download_folder.h"
#include "mirror/endpoints.h"
#include "mirror/net/http_client.h"

namespace pixiv {
namespace {

std::string host_of(std::string_view base)
{
    if (auto scheme = base.find("://"); scheme != std::string_view::npos)
        base.remove_prefix(scheme + 3);
    // With neither ':' nor '/' left, find_first_of gives npos and substr keeps the whole rest.
    return std::string(base.substr(0, base.find_first_of(":/")));
}

// Owns a descriptor for a file this worker has just created; unless kept,
// the file goes again, so a half-written image never passes for a whole one.
class new_file {
public:
    new_file(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    // A copy would close the same descriptor and unlink the same path a second time.
    new_file(const new_file&) = delete;
    new_file& operator=(const new_file&) = delete;
    ~new_file()
    {
        if (fd_ >= 0) ::close(fd_);
        if (!kept_) ::unlink(path_.c_str());
    }

    void write_all(std::string_view bytes)
    {
        while (!bytes.empty()) {
            // A write may take only part: of 10 bytes it may accept 4, and the next round offers
            // the other 6.
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) fail("cannot write ");
            bytes.remove_prefix(static_cast<size_t>(n));
        }
    }

    void keep()
    {
        const int fd = fd_;
        // Given up before the close, so that when the close fails the destructor does not close
        // the number again but still unlinks the file.
        fd_ = -1;
        if (::close(fd) != 0) fail("cannot close ");
        kept_ = true;
    }

private:
    [[noreturn]] void fail(const char* what)
    {
        // A write that returns 0 need not set errno; EIO then keeps the exception from carrying
        // code 0, which means success.
        throw std::system_error(errno ? errno : EIO, std::generic_category(), what + path_);
    }

    int fd_;
    std::string path_;
    bool kept_ = false;
};

} // namespace

std::vector<std::string> image_request_headers(const std::string& id, const mirror_config& mirror)
{
    return {
        "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
        "Gecko) Chrome/70.0.3538.102 Safari/537.36 Edge/18.18362",
        "Referer: " + mirror.web_base + "/illusts/" + id + "?VNK=" + std::string(referer_token),
        "Accept: image/png, image/svg+xml, image/*; q=0.8, */*; q=0.5",
        "Host: " + host_of(mirror.image_base),
        "Cache-Control: max-age=0",
        "Accept-Encoding: gzip, deflate, br",
        "Connection: Keep-Alive",
        "Accept-Language: zh-CN",
    };
}

void download(const pool_entry& name_url_id, const std::string& file, const mirror_config& mirror,
              log_handover& log)
{
    const auto& [name, id, url] = name_url_id;
    const http_response answer = http_get_pooled(url, image_request_headers(id, mirror), mirror);
    if (answer.status != 200) {
        log.hand_over("错误代码" + std::to_string(answer.status) + "下载图片" + name + "失败！");
        return;
    }

    const std::string path = image_file_path(file, name);
    // A NUL would cut the path short and write some other file.
    if (path.find('\0') != std::string::npos)
        throw std::system_error(EINVAL, std::generic_category(), "file name holds a NUL character");
    // O_EXCL makes "does it exist" and "create it" one step, so of two workers
    // with the same name exactly one writes.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == EEXIST) {
            log.hand_over(name + ".jpg已存在，跳过。");
            return;
        }
        throw std::system_error(errno, std::generic_category(), "cannot create " + path);
    }
    // Owned before the log call, so an exception from there on also closes and removes the file.
    new_file image(fd, path);
    log.hand_over("正在下载图片：" + name);
    image.write_all(answer.body);
    image.keep();
}

} // namespace pixiv
