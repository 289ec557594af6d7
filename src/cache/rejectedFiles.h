// How many files wait in the cache directory's rejected/ folder, for /metrics and the status
// page: counted from the folder's names alone (no file is opened or looked at), so a scrape
// stays cheap even with a large folder.
#pragma once

#include <cstddef>
#include <string>

namespace orvo {

// The "*.json" entries of <cacheDirectory>/rejected, whatever they are (a link or FIFO set aside
// counts too); 0 when there is no such folder, or it is a link (never entered).
std::size_t countRejectedFiles(const std::string& cacheDirectory);

}  // namespace orvo
