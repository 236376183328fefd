// tsv: a block of spreadsheet cells as the clipboard carries it (tab-separated lines), split into
// its lines and cells. One splitter for every screen that takes a pasted block; what a screen trims
// around the block or in its cells is its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace formats {

// The lines ("\n") of `text` and the cells ("\t") of each line, with every "\r" dropped (so "\r\n"
// and a lone "\r" end nothing). Nothing is trimmed and quotes are plain text: a tab inside quotes
// splits too. An empty text is one line of one empty cell; a trailing tab ends a line with an
// empty cell, a trailing "\n" the block with an empty line.
std::vector<std::vector<std::string>> split_tsv(std::string_view text);

}  // namespace formats
