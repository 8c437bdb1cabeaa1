// Writes the page script with the window query and change names of the permission table in
// place of its markers, so that the page's window handle offers exactly what the table knows.
//
//   write_page_lists <page script in> <page script out>
#include "core/module_dispatch.h"

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string js_list(const std::vector<std::string_view>& names) {
    std::string list;
    for (auto name : names) {
        if (!list.empty())
            list += ", ";
        list += "'" + std::string(name) + "'";
    }
    return list;
}

bool replace_marker(std::string& text, const std::string& marker, const std::string& with) {
    auto at = text.find(marker);
    if (at == std::string::npos || text.find(marker, at + 1) != std::string::npos) {
        std::cerr << "write_page_lists: the page script must hold " << marker << " once\n";
        return false;
    }
    text.replace(at, marker.size(), with);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: write_page_lists <page script in> <page script out>\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::ostringstream read;
    read << in.rdbuf();
    if (!in) {
        std::cerr << "write_page_lists: cannot read " << argv[1] << "\n";
        return 1;
    }
    std::string script = read.str();

    const auto names = ws::core::permission_names();
    std::vector<std::string_view> plain, valued;
    for (const auto& change : names.window_changes) {
        if (change.page_method)
            (change.takes_value ? valued : plain).push_back(change.name);
    }
    if (!replace_marker(script, "/*@window_plain_changes@*/", js_list(plain)) ||
        !replace_marker(script, "/*@window_valued_changes@*/", js_list(valued)) ||
        !replace_marker(script, "/*@window_queries@*/", js_list(names.window_queries)))
        return 1;

    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << script;
    out.close();
    if (!out) {
        std::cerr << "write_page_lists: cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
