// Reading the DLL's log file (<game folder>\quarn.log) in scenarios.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace standin {

// <game folder>\quarn.log's content.
std::string log_text();
// Lines of a text split at CR LF (a final part without CR LF is kept too).
std::vector<std::string> lines_of(const std::string& text);
// The messages of a log's lines, without the "[   s.mmm] " time field.
std::vector<std::string> log_messages(const std::string& log);
// How many lines of the DLL's log file carry exactly this message.
size_t count_log_message(const std::string& message);
// How many lines of `log` contain `part` anywhere.
size_t count_lines_with(const std::string& log, const std::string& part);

}  // namespace standin
