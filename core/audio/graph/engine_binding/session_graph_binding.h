#pragma once

namespace zolv::engine {

// Makes every engine record made from now on reach session graphs through the graph library's
// tables (block path and commands). The program calls it once at start-up, before it makes an
// engine; engines made before keep the tables they started with.
void bindSessionGraphLibrary();

} // namespace zolv::engine
