#pragma once
// The three button commands. Each runs on the GUI thread from its first step
// to its last, reads the fields it needs through `fields`, and reaches the log
// only through `log`.

#include <functional>
#include <string>

#include "commands/workers.h"
#include "log/log_port.h"
#include "mirror/mirror_config.h"

namespace pixiv {

// The four entry fields, read exactly as typed (UTF-8).
struct field_reader {
    std::function<std::string()> input_1; // Tag
    std::function<std::string()> input_2; // Page
    std::function<std::string()> input_3; // ID
    std::function<std::string()> input_4; // Date
};

struct command_context {
    field_reader fields;
    log_port log;
    mirror_config mirror;
    worker_threads* workers = nullptr;
};

void pixiv_search(const command_context& ctx);
void pixiv_artist(const command_context& ctx);
void pixiv_daily(const command_context& ctx);

} // namespace pixiv
