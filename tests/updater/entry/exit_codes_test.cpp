// The exit codes as the README tells an operator and as the demo reads them must be one table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../../../updater/entry/exit_codes.hpp"

namespace {

using Row = std::pair<int, std::string>; // code, meaning

std::vector<std::string> Cells(const std::string &line)
{
    std::vector<std::string> cells;
    std::istringstream in(line.substr(1));
    for (std::string cell; std::getline(in, cell, '|');) {
        const size_t from = cell.find_first_not_of(' ');
        const size_t to = cell.find_last_not_of(' ');
        cells.push_back(from == std::string::npos ? "" : cell.substr(from, to - from + 1));
    }
    return cells;
}

// The rows of the README's one table that begins "| code | meaning |"; *pTables counts such
// tables.
std::vector<Row> ReadmeRows(int *pTables)
{
    std::ifstream in(UPDATER_README);
    std::vector<Row> rows;
    *pTables = 0;
    bool inTable = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("| code | meaning |", 0) == 0) {
            ++*pTables;
            inTable = true;
            continue;
        }
        if (!inTable)
            continue;
        if (line.empty() || line[0] != '|') {
            inTable = false;
            continue;
        }
        const std::vector<std::string> cells = Cells(line);
        if (cells.size() < 2 || cells[0].find_first_not_of("- ") == std::string::npos)
            continue; // the rule below the header
        rows.emplace_back(std::stoi(cells[0]), cells[1]);
    }
    return rows;
}

std::string Listed(const std::vector<Row> &rows)
{
    std::string out;
    for (const Row &r : rows)
        out += "  " + std::to_string(r.first) + " | " + r.second + "\n";
    return out;
}

TEST(ExitCodes, ReadmeTableSaysWhatTheCodeTableSays)
{
    int tables = 0;
    std::vector<Row> readme = ReadmeRows(&tables);
    ASSERT_EQ(tables, 1) << "README.md at " << UPDATER_README << " has no table of exit codes";
    std::vector<Row> code;
    for (const updt::ExitCodeMeaning &row : updt::kExitCodes)
        code.emplace_back(row.code, row.meaning);
    std::sort(readme.begin(), readme.end());
    std::sort(code.begin(), code.end());
    std::vector<Row> onlyReadme, onlyCode;
    std::set_difference(readme.begin(), readme.end(), code.begin(), code.end(),
                        std::back_inserter(onlyReadme));
    std::set_difference(code.begin(), code.end(), readme.begin(), readme.end(),
                        std::back_inserter(onlyCode));
    EXPECT_TRUE(onlyReadme.empty() && onlyCode.empty())
        << "only in README.md:\n"
        << Listed(onlyReadme) << "only in updater/entry/exit_codes.hpp:\n"
        << Listed(onlyCode);
}

// A code that means one thing in the analysis and another later is told by the phase the run
// ended in; every other code means the same in every phase.
TEST(ExitCodes, MeaningFollowsThePhaseWhereItDiffers)
{
    const struct {
        int code;
        char phase;
        const char *says; // a word of the meaning; nullptr: no meaning
    } cases[] = {
        {16, 'A', "room"},        {16, 'P', "install"},
        {16, 'C', "install"},     {20, 'A', "intermediate"},
        {20, 'P', "UPDTDoPatch"}, {3, 'A', "refused"},
        {3, 'P', "refused"},      {23, 'R', "driver's buffer"},
        {0, 'R', "done"},         {255, 'A', "invalid option"},
        {4, 'A', nullptr},        {62, 'A', nullptr},
    };
    for (const auto &c : cases) {
        const char *meaning = updt::MeaningOfExitCode(c.code, c.phase);
        if (!c.says) {
            EXPECT_EQ(meaning, nullptr) << c.code << " in " << c.phase;
            continue;
        }
        ASSERT_NE(meaning, nullptr) << c.code << " in " << c.phase;
        EXPECT_NE(std::strstr(meaning, c.says), nullptr)
            << c.code << " in " << c.phase << ": " << meaning;
    }
}

} // namespace
