#include "store/files/work_metadata.h"

#include <nlohmann/json.hpp>

#include "store/files/image_file.h"
#include "store/files/download_folder.h"

namespace pixiv {

std::string metadata_text(const nlohmann::json& work, int page, const std::string& image_file, const std::string& url)
{
    nlohmann::json object = work;
    object["page"] = page;
    object["file"] = image_file;
    object["url"] = url;
    // A title's bytes that are no UTF-8 stay in the image's name; the JSON
    // text, which must be UTF-8, shows each as U+FFFD.
    return object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

bool write_metadata(const image_job& job, const std::string& image_file)
{
    if (!job.work || job.metadata_name.empty()) return false;
    const std::string folder = folder_path(job.folder);
    // One already there is reported as there even where the folder could
    // take no new file.
    if (name_taken(folder + "/" + job.metadata_name)) return false;
    unpublished_file file(folder, job.metadata_name);
    file.write_all(metadata_text(*job.work, job.page, image_file, job.url));
    return file.publish();
}

} // namespace pixiv
