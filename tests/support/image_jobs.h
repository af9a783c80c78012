#pragma once
// An image job as the listing reader would make it for a plain ".jpg" name,
// for tests that hand a job to the worker themselves.

#include <string>

#include "store/image_job.h"

namespace pixiv::test {

inline image_job jpg_job(const std::string& name, const std::string& id, const std::string& url,
                         const std::string& folder = "q")
{
    image_job job{name, id, url};
    job.file_name = name + ".jpg";
    job.folder = folder;
    return job;
}

} // namespace pixiv::test
