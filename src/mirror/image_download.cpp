#include "mirror/image_download.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "store/files/download_folder.h"
#include "mirror/image_body.h"
#include "mirror/net/http_client.h"
#include "mirror/retry/retrying.h"

namespace pixiv {
namespace {

std::string host_of(std::string_view base)
{
    if (auto scheme = base.find("://"); scheme != std::string_view::npos) base.remove_prefix(scheme + 3);
    return std::string(base.substr(0, base.find_first_of(":/")));
}

} // namespace

std::vector<std::string> image_request_headers(const std::string& id, const run_config& mirror)
{
    return {
        "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
        "Gecko) Chrome/70.0.3538.102 Safari/537.36 Edge/18.18362",
        "Referer: " + mirror.web_base + "/illusts/" + id + "?VNK=" + mirror.referer_token,
        "Accept: image/png, image/svg+xml, image/*; q=0.8, */*; q=0.5",
        "Host: " + host_of(mirror.image_base),
        "Cache-Control: max-age=0",
        "Accept-Encoding: gzip, deflate, br",
        "Connection: Keep-Alive",
        "Accept-Language: zh-CN",
    };
}

download_result download(const pool_entry& name_url_id, const std::string& file, const run_config& mirror,
                         log_handover& log, image_progress* progress)
{
    const std::string& name = name_url_id.name;
    const std::string& id = name_url_id.id;
    const std::string& url = name_url_id.url;
    // The body goes into a file without a name as it arrives and is named
    // once whole: a worker killed part-way leaves nothing that passes for an
    // image. So the line comes once the name is given, not when writing begins.
    const std::string& file_name = name_url_id.file_name;
    const std::string path = folder_path(file) + "/" + file_name;
    const std::vector<std::string> headers = image_request_headers(id, mirror);
    // One body for every attempt: a retry after a cut asks for the rest.
    image_body image(folder_path(file), file_name);
    counted_body counted(progress);
    counted.pass_to(image);
    const long status = with_retries(
                            mirror, url,
                            [&] {
                                std::vector<std::string> lines = headers;
                                std::ranges::move(image.resume_lines(), std::back_inserter(lines));
                                return http_get_image(name_url_id.url, lines, mirror, counted);
                            },
                            true)
                            .status;
    if (!image.brought_image()) {
        log.hand_over("错误代码" + std::to_string(status) + "下载图片" + name + "失败！");
        return {download_end::status_refused, 0, {}, status};
    }
    if (!image.publish()) {
        log.hand_over(file_name + "已存在，跳过。");
        return {download_end::already_there, 0, path};
    }
    log.hand_over("正在下载图片：" + name);
    return {download_end::saved, static_cast<std::size_t>(image.written()), path};
}

} // namespace pixiv
