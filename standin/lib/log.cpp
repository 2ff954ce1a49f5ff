/*
 * Reads the log file afresh on each query and splits it into lines and messages, so counts include
 * whatever was written up to that call.
 */
#include "lib/log.h"

#include <algorithm>

#include "lib/scenario.h"

namespace standin {

std::string log_text() { return read_whole_file(game_folder() + L"quarn.log"); }

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find("\r\n", at);
        // Text ending in CR LF never gets here, so it yields no empty last line.
        if (end == std::string::npos) {
            out.push_back(text.substr(at));
            break;
        }
        out.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    return out;
}

std::vector<std::string> log_messages(const std::string& log) {
    std::vector<std::string> out;
    for (const std::string& l : lines_of(log)) {
        // Cuts at the first "] " only: "[   1.234] a] b" gives "a] b". A line without it is kept
        // whole.
        size_t p = l.find("] ");
        out.push_back(p == std::string::npos ? l : l.substr(p + 2));
    }
    return out;
}

size_t count_log_message(const std::string& message) {
    std::vector<std::string> m = log_messages(log_text());
    return size_t(std::count(m.begin(), m.end(), message));
}

size_t count_lines_with(const std::string& log, const std::string& part) {
    size_t n = 0;
    for (const std::string& l : lines_of(log)) n += l.find(part) != std::string::npos;
    return n;
}

}  // namespace standin
