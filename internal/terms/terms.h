#pragma once
// The end-user licence document, rendered from its embedded Markdown as plain
// text once on first use.
#include <string>
#include <string_view>

namespace vantrel::terms {

const std::string& Text();

// Markdown to plain text, line by line: a heading loses its "#" marks and one
// blank after them; every "**" and "`" is removed; all else stays.
std::string render(std::string_view markdown);

}  // namespace vantrel::terms
