#pragma once
// The images one listing page brings: what the listing reader makes and the
// image workers take, one image job each.

#include <vector>

#include "store/image_job.h"

namespace pixiv {

using pool_entry = image_job;
using downloadpool = std::vector<pool_entry>;

} // namespace pixiv
