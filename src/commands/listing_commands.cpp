/*
 * Defines the three command functions with empty bodies, which ignore their context.
 */
#include "commands/commands.h"

namespace pixiv {

void pixiv_search(const command_context&) {}
void pixiv_artist(const command_context&) {}
void pixiv_daily(const command_context&) {}

} // namespace pixiv
