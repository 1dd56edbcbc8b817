/*
 * Formats the report into one finished line, writes it with a single fwrite and a flush, then
 * calls abort, which runs no atexit handlers or destructors.
 */
#include "zarvi/base/fatal.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "zarvi/base/thread.hpp"

namespace zarvi::base {

void fatal(std::string_view message, std::source_location where) {
    const std::string line = "thread '" + current_thread_name() + "' failed at " + where.file_name() + ":" +
                             std::to_string(where.line()) + ": " + std::string(message) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::abort();
}

}  // namespace zarvi::base
