// Every text that describes the settings follows the one table in the code
// that --help prints: the manual page, docs/settings.md, the two example
// settings files and the Windows zip's README.txt. A setting added to the
// table and missing from any of them fails here, with its name; for the
// manual page and the document the expected text is printed, to paste.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Settings.h"
#include "TempDir.h"

namespace {

std::string source(const std::string& path) {
  return readFile(std::string(REPLYBOT_SOURCE_DIR) + "/" + path);
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> result;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();  // the Windows files
    result.push_back(line);
  }
  return result;
}

// Text as roff shows it literally: no request at a line's start, no escape.
std::string roffText(std::string_view text) {
  std::string out;
  for (const char c : text) out += c == '\\' ? std::string("\\e") : std::string(1, c);
  if (!out.empty() && (out.front() == '.' || out.front() == '\'')) out.insert(0, "\\&");
  return out;
}

// The manual page's entry for one setting.
std::string manEntry(const SettingDescription& setting) {
  std::string entry = ".TP\n.BR " + std::string(setting.variable) + " \", key \" " + setting.key + "\n";
  std::string meaning = setting.meaning;
  if (!meaning.empty() && meaning.front() >= 'a' && meaning.front() <= 'z') meaning.front() -= 'a' - 'A';
  for (const auto& line : lines(meaning)) entry += roffText(line) + "\n";
  entry.insert(entry.size() - 1, ".");
  return entry + ".br\nDefault: " + roffText(setting.shownDefault) + "\n";
}

// docs/settings.md's row for one setting: a default that is one word (an
// address, a level) is code.
std::string markdownRow(const SettingDescription& setting) {
  const std::string shown = setting.shownDefault;
  const std::string defaultCell = shown.find(' ') == std::string::npos ? "`" + shown + "`" : shown;
  return "| `" + std::string(setting.variable) + "` | `" + setting.key + "` | " + defaultCell + " |";
}

// The section of a manual page from `.SH name` to the next `.SH`.
std::string manSection(const std::string& page, const std::string& name) {
  const auto start = page.find("\n.SH " + name + "\n");
  if (start == std::string::npos) return {};
  const auto end = page.find("\n.SH ", start + 1);
  return page.substr(start, end == std::string::npos ? std::string::npos : end - start + 1);
}

TEST(SettingsTexts, TheManualPageHasAnEntryForEverySettingAndOption) {
  const std::string page = source("docs/replybot.1");
  const std::string settings = manSection(page, "SETTINGS");
  ASSERT_FALSE(settings.empty()) << "docs/replybot.1 has no SETTINGS section";
  std::string expected;
  for (const auto& setting : settingDescriptions()) expected += manEntry(setting);
  // One after another, in the order of --help.
  if (settings.find(expected) == std::string::npos) {
    std::size_t from = 0;
    for (const auto& setting : settingDescriptions()) {
      const auto at = settings.find(manEntry(setting), from);
      EXPECT_NE(at, std::string::npos) << setting.key << " has no entry, or another one, in docs/replybot.1";
      if (at != std::string::npos) from = at;
    }
    ADD_FAILURE() << "the SETTINGS section of docs/replybot.1 should hold, in one piece:\n" << expected;
  }

  // Every option of the usage line has its entry under OPTIONS.
  const std::string options = manSection(page, "OPTIONS");
  const std::string usage = helpText().substr(0, helpText().find('\n'));
  const std::regex option("--[a-z]+");
  for (auto it = std::sregex_iterator(usage.begin(), usage.end(), option); it != std::sregex_iterator();
       ++it) {
    const std::string roffName = "\\-\\-" + it->str().substr(2);
    EXPECT_TRUE(options.find("\n.TP\n.B " + roffName + "\n") != std::string::npos ||
                options.find("\n.TP\n.BI " + roffName + " ") != std::string::npos)
        << it->str() << " has no entry under OPTIONS in docs/replybot.1";
  }
}

TEST(SettingsTexts, TheDocumentsTableHasARowForEverySetting) {
  const auto doc = lines(source("docs/settings.md"));
  std::vector<std::string> rows;
  for (std::size_t i = 0; i < doc.size(); ++i) {
    if (doc[i] != "| Variable | Config key | Default |") continue;
    for (std::size_t j = i + 2; j < doc.size() && doc[j].starts_with("|"); ++j) rows.push_back(doc[j]);
    break;
  }
  std::string expected;
  for (const auto& setting : settingDescriptions()) expected += markdownRow(setting) + "\n";
  std::string got;
  for (const auto& row : rows) got += row + "\n";
  for (const auto& setting : settingDescriptions()) {
    EXPECT_NE(got.find(markdownRow(setting)), std::string::npos)
        << setting.key << " has no row, or another one, in docs/settings.md";
  }
  EXPECT_EQ(got, expected) << "docs/settings.md's table of the settings should be, after its header:\n"
                           << expected;
}

// The example files name each setting once, as `key = value` or commented
// out as `#key = value`, and nothing else; uncommented, the bot reads them.
TEST(SettingsTexts, TheExampleSettingsFilesNameEverySettingOnce) {
  for (const char* path : {"debian/replybot.conf", "packaging/windows/replybot.conf.example"}) {
    SCOPED_TRACE(path);
    std::vector<std::string> keys;
    std::string uncommented;
    const std::regex setting("#?([a-z_]+) =.*");
    for (const auto& line : lines(source(path))) {
      std::smatch match;
      if (!std::regex_match(line, match, setting)) continue;
      keys.push_back(match[1]);
      uncommented += line.substr(line.front() == '#' ? 1 : 0) + "\n";
    }
    std::vector<std::string> expected;
    for (const auto& setting : settingDescriptions()) {
      expected.push_back(setting.key);
      EXPECT_EQ(std::count(keys.begin(), keys.end(), setting.key), 1) << setting.key << " in " << path;
    }
    EXPECT_EQ(keys, expected) << "each setting once, in the order of --help";
    EXPECT_EQ(parseConfig(uncommented).error, "");
  }
}

TEST(SettingsTexts, TheWindowsReadmeNamesEverySettingAndOnlyThose) {
  const std::string readme = source("packaging/windows/README.txt");
  std::set<std::string> variables;
  for (const auto& setting : settingDescriptions()) {
    variables.insert(setting.variable);
    EXPECT_TRUE(std::regex_search(readme, std::regex("\\b" + std::string(setting.key) + "\\b")))
        << setting.key << " is not named in packaging/windows/README.txt";
  }
  const std::regex variable("\\b(REPLYBOT|MULTICHAT)_[A-Z_]+\\b");
  for (auto it = std::sregex_iterator(readme.begin(), readme.end(), variable); it != std::sregex_iterator();
       ++it)
    EXPECT_TRUE(variables.contains(it->str()))
        << it->str() << " in packaging/windows/README.txt is no setting";
}

}  // namespace
