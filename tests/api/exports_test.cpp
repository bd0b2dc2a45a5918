// The exported interface as a whole: the export list, the public header and the shared
// object's dynamic symbol table name the same 258 functions.
#include <gtest/gtest.h>

#ifdef KAVRI_LIBRARY_FILE
#include <dlfcn.h>
#endif

#include <cstdio>
#include <fstream>
#include <map>
#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Two sets of 39 and four of 45: 78 + 180 = 258.
constexpr std::size_t kExportCount = 258;

// A file that cannot be opened gives an empty string, which then fails the comparisons of the
// tests.
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> listed_names() {
    std::vector<std::string> names;
    std::istringstream lines(read_text(KAVRI_EXPORT_NAMES));
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) names.push_back(line);
    return names;
}

// A plain scan rather than a regular expression: libstdc++'s regex recurses once per
// character matched, and the header's longer comments overflow a Windows thread's stack.
std::string without_comments(const std::string& source) {
    std::string code;
    for (std::size_t i = 0; i < source.size();) {
        if (source.compare(i, 2, "/*") == 0) {
            const std::size_t end = source.find("*/", i + 2);
            i = end == std::string::npos ? source.size() : end + 2;
            code += ' ';
        } else if (source.compare(i, 2, "//") == 0) {
            i = std::min(source.find('\n', i), source.size());
            code += ' ';
        } else {
            code += source[i++];
        }
    }
    return code;
}

// Every function name the header declares, with how often it is declared.
std::map<std::string, int> declared_names() {
    // The name is the captured group, between KAVRI_CALL and the opening parenthesis. The return
    // type may hold only letters, underscores and spaces; a declaration with a pointer or a digit
    // there would not match and would show up as a missing name.
    static const std::regex declaration(
        R"(KAVRI_API\s+[A-Za-z_ ]+?\s+KAVRI_CALL\s+([A-Za-z_][A-Za-z_0-9]*)\s*\()");
    std::map<std::string, int> names;
    const std::string code = without_comments(read_text(KAVRI_HEADER));
    // The iterator refers to both the text and the pattern, so the text has to be a named variable
    // that outlives the loop.
    for (std::sregex_iterator it(code.begin(), code.end(), declaration), end; it != end; ++it)
        ++names[(*it)[1]];
    return names;
}

TEST(ExportList, HoldsEachOfTheSixSetsOnce) {
    const std::vector<std::string> names = listed_names();
    ASSERT_EQ(names.size(), kExportCount);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), kExportCount);
    std::map<std::string, int> per_set;
    // The set is what stands before the first underscore: libzelto_get_model counts for libzelto.
    // A name without one counts as a set of its own and fails the comparison.
    for (const std::string& name : names) ++per_set[name.substr(0, name.find('_'))];
    const std::map<std::string, int> expected{{"libzelto", 39},    {"libkavri", 39},
                                              {"libbrevon", 45},   {"liboceanoptics", 45},
                                              {"libavantes", 45},  {"libbwtek", 45}};
    EXPECT_EQ(per_set, expected);
}

// Comparing sets finds names missing on either side but hides repeats, so the number of
// declarations is checked separately.
TEST(PublicHeader, DeclaresExactlyTheListedNamesOnceEach) {
    const std::map<std::string, int> declared = declared_names();
    std::set<std::string> declared_set;
    for (const auto& [name, times] : declared) {
        EXPECT_EQ(times, 1) << name << " is declared " << times << " times";
        declared_set.insert(name);
    }
    const std::vector<std::string> names = listed_names();
    EXPECT_EQ(declared_set, std::set<std::string>(names.begin(), names.end()));
}

#ifdef KAVRI_LIBRARY_FILE
// `nm -D --defined-only` of the shared object: symbol name -> type letter.
std::map<std::string, char> dynamic_symbols() {
    std::map<std::string, char> symbols;
    const std::string command = "nm -D --defined-only '" KAVRI_LIBRARY_FILE "'";
    FILE* pipe = popen(command.c_str(), "r");
    // An empty map stands for failure here; the caller asserts that it got something.
    if (!pipe) return symbols;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        std::istringstream fields(line);
        std::string address, type, name;
        // Expects three fields: address, type and name. A line without an address has only two, so
        // this read fails and the line is read again from its start.
        if (fields >> address >> type >> name) symbols[name] = type[0];
        else if (std::istringstream(line) >> type >> name) symbols[name] = type[0];
    }
    pclose(pipe);
    return symbols;
}

TEST(SharedObject, ExportsExactlyTheListedNamesAsFunctions) {
    const std::map<std::string, char> symbols = dynamic_symbols();
    ASSERT_FALSE(symbols.empty()) << "nm gave no output for " KAVRI_LIBRARY_FILE;
    std::set<std::string> exported;
    for (const auto& [name, type] : symbols) {
        // T is a global function in the code section. Exported data or a weak symbol carries
        // another letter and fails, even if its name is listed.
        EXPECT_EQ(type, 'T') << name;
        exported.insert(name);
    }
    const std::vector<std::string> names = listed_names();
    EXPECT_EQ(exported, std::set<std::string>(names.begin(), names.end()));
}

// The export list's second column: name -> the routine behind it (itself when none).
std::map<std::string, std::string> implementations() {
    std::map<std::string, std::string> behind;
    std::ifstream list(KAVRI_EXPORT_LIST);
    for (std::string line; std::getline(list, line);) {
        std::istringstream fields(line);
        std::string name, target;
        // Skips blank lines and those whose first word does not begin with lib.
        if (!(fields >> name) || name.rfind("lib", 0) != 0) continue;
        // With one column the second read fails and the name stands for itself.
        behind[name] = fields >> target ? target : name;
    }
    return behind;
}

// Names that share an implementation resolve to one address; all others are distinct.
TEST(SharedObject, SharedNamesReachOneImplementation) {
    // RTLD_NOW binds everything at load, so an unresolved function fails here and not at a later
    // call.
    void* library = dlopen(KAVRI_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    std::map<std::string, std::set<void*>> addresses_of;  // routine -> addresses of its names
    std::set<void*> all;
    for (const auto& [name, routine] : implementations()) {
        void* address = dlsym(library, name.c_str());
        ASSERT_NE(address, nullptr) << name;
        addresses_of[routine].insert(address);
        all.insert(address);
    }
    for (const auto& [routine, addresses] : addresses_of)
        EXPECT_EQ(addresses.size(), 1u) << "names behind " << routine << " differ";
    // Each routine has one address by now, so equal sizes mean that no two routines share one. If
    // two did, the set of all addresses would be smaller.
    EXPECT_EQ(all.size(), addresses_of.size());
    EXPECT_EQ(all.size(), 121u);  // 258 names behind 121 implementations
    // Two fixed examples, independent of the list's second column: one shared name and one that
    // must stay separate.
    EXPECT_EQ(dlsym(library, "liboceanoptics_set_average"), dlsym(library, "libbrevon_set_average"));
    EXPECT_NE(dlsym(library, "liboceanoptics_get_model"), dlsym(library, "libbrevon_get_model"));
    EXPECT_EQ(dlsym(library, "answer_int_one"), nullptr);  // the routines themselves stay local
    dlclose(library);
}
#endif

}  // namespace
