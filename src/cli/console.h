// What the console commands print of outside text (the configuration file,
// the command line, tool output): secrets redacted, and control and invisible
// characters shown as U+FFFD, as the screen draws them, so that no escape
// sequence from a file reaches the terminal and no name hides a character.
#pragma once

#include <string>
#include <string_view>

namespace kv {

// Every character the screen would draw as U+FFFD (utf8::shown_as_replacement)
// shown as U+FFFD, line breaks and tabs kept: for messages of several lines.
std::string console_text(std::string_view text);

// A word a message quotes or a table cell shows: redacted, and every such
// character shown as U+FFFD, line breaks and tabs included.
std::string console_word(std::string_view word);

// An error as the console shows it: redacted, then as console_text.
std::string console_error(std::string_view text);

}  // namespace kv
