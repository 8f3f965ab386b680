#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CommandReader.h"

namespace msnp {
namespace {

// One canonical line per command, so a whole exchange compares at once.
std::string dump(const Command& command) {
  std::string text = command.name;
  for (const auto& field : command.fields) text += " " + field;
  if (!command.payload.empty() || command.name == "MSG") text += " [" + command.payload + "]";
  return text;
}

struct ReadOutcome {
  std::vector<std::string> commands;
  bool error = false;
  std::size_t dropped = 0;
};

// Feeds `bytes` in chunks of `chunk` bytes (0 = whole), popping after each.
ReadOutcome readInChunks(Sender sender, std::string_view bytes, std::size_t chunk, ReaderLimits limits = {}) {
  CommandReader reader(sender, limits);
  ReadOutcome outcome;
  std::size_t step = chunk == 0 ? bytes.size() : chunk;
  for (std::size_t pos = 0; pos < bytes.size(); pos += step) {
    reader.feed(bytes.substr(pos, step));
    Command command;
    ReadResult result;
    while ((result = reader.next(command)) == ReadResult::Command) outcome.commands.push_back(dump(command));
    if (result == ReadResult::Error) outcome.error = true;
  }
  outcome.dropped = reader.droppedCommands();
  return outcome;
}

// Whole, a byte at a time, and split in two at every offset: the commands
// read must never depend on how the stream was cut.
void expectSameAtEveryCut(Sender sender, std::string_view bytes, const std::vector<std::string>& expected,
                          ReaderLimits limits = {}) {
  for (std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{7}}) {
    EXPECT_EQ(readInChunks(sender, bytes, chunk, limits).commands, expected) << "chunk size " << chunk;
  }
  for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
    CommandReader reader(sender, limits);
    std::vector<std::string> got;
    Command command;
    reader.feed(bytes.substr(0, cut));
    while (reader.next(command) == ReadResult::Command) got.push_back(dump(command));
    reader.feed(bytes.substr(cut));
    while (reader.next(command) == ReadResult::Command) got.push_back(dump(command));
    ASSERT_EQ(got, expected) << "cut at " << cut;
  }
}

TEST(CommandReader, ServerStreamReadsTheSameHoweverItIsCut) {
  const std::string stream =
      "VER 1 MSNP7\r\n"
      "MSG Hotmail Hotmail 5\r\nhello"  // payload glued to the next line
      "LST 8 BL 42 0 0\r\n"             // ends in a number, but carries no payload
      "217 5\r\n"
      "MSG bob@x.com Bob 0\r\n"  // empty payload
      "MSG bob@x.com Bob 13\r\nMSG 1 U 5\r\n\r\n"
      "NOT 3\r\nabc"
      "ZZZ unknown command\r\n";
  expectSameAtEveryCut(
      Sender::Server, stream,
      {"VER 1 MSNP7", "MSG Hotmail Hotmail [hello]", "LST 8 BL 42 0 0", "217 5", "MSG bob@x.com Bob []",
       "MSG bob@x.com Bob [MSG 1 U 5\r\n\r\n]", "NOT [abc]", "ZZZ unknown command"});
}

TEST(CommandReader, ClientPayloadsAreMsgAndQry) {
  const std::string stream =
      "QRY 10 msmsgs@msnmsgr.com 3\r\nabc"
      "MSG 2 N 2\r\nhi"
      "NOT 3\r\n";  // only the server's NOT carries a payload
  expectSameAtEveryCut(Sender::Client, stream, {"QRY 10 msmsgs@msnmsgr.com [abc]", "MSG 2 N [hi]", "NOT 3"});
}

TEST(CommandReader, LenientLineShapes) {
  // Bare LF, doubled spaces, blank lines and trailing spaces are all read.
  expectSameAtEveryCut(Sender::Server, "CHG 9 NLN\n\r\n\nILN  9 NLN a@b.c  A \r\n",
                       {"CHG 9 NLN", "ILN 9 NLN a@b.c A"});
}

TEST(CommandReader, OverlongLinesAreDroppedWithoutLosingStep) {
  ReaderLimits limits{.maxLineBytes = 32, .maxPayloadBytes = 8};
  const std::string longName(100, 'x');
  const std::string stream = "LST 8 FL " + longName + " 1 1\r\n" +  // plain overlong line
                             "MSG a " + longName + " 4\r\nOUT\n" +  // overlong payload line: skip its payload
                             "MSG a b 9\r\n123456789" +             // payload over the limit
                             "CHG 9 NLN\r\n";
  expectSameAtEveryCut(Sender::Server, stream, {"CHG 9 NLN"}, limits);
  EXPECT_EQ(readInChunks(Sender::Server, stream, 3, limits).dropped, 3u);
}

TEST(CommandReader, UnreadablePayloadLengthStopsTheReaderUntilReset) {
  CommandReader reader(Sender::Server);
  reader.feed("MSG a b x\r\nhelloCHG 9 NLN\r\n");
  Command command;
  EXPECT_EQ(reader.next(command), ReadResult::Error);
  EXPECT_FALSE(reader.error().empty());
  reader.feed("CHG 9 NLN\r\n");
  EXPECT_EQ(reader.next(command), ReadResult::Error);
  reader.reset();
  reader.feed("CHG 9 NLN\r\n");
  ASSERT_EQ(reader.next(command), ReadResult::Command);
  EXPECT_EQ(dump(command), "CHG 9 NLN");
}

TEST(CommandReader, PayloadLengthsPastAnyPeerSendsMakeTheStreamUnreadable) {
  // Kept up to 8 bytes, skipped by count up to 64, unreadable past that.
  const ReaderLimits limits{.maxLineBytes = 32, .maxPayloadBytes = 8, .maxSkippedPayloadBytes = 64};
  const std::string longName(40, 'x');
  struct Case {
    const char* name;
    std::string stream;  // each followed by "CHG 9 NLN"
    bool unreadable;
  };
  const Case cases[] = {
      {"at the skippable limit", "MSG a b 64\r\n" + std::string(64, 'p'), false},
      {"one past it", "MSG a b 65\r\n" + std::string(65, 'p'), true},
      {"one past it on an overlong line", "MSG a " + longName + " 65\r\n" + std::string(65, 'p'), true},
      {"one past it on NOT", "NOT 65\r\n" + std::string(65, 'p'), true},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
      ReadOutcome outcome = readInChunks(Sender::Server, c.stream + "CHG 9 NLN\r\n", chunk, limits);
      EXPECT_EQ(outcome.error, c.unreadable) << c.name << ", chunk size " << chunk;
      // Nothing after the unreadable line is taken for a command.
      EXPECT_EQ(outcome.commands,
                c.unreadable ? std::vector<std::string>{} : std::vector<std::string>{"CHG 9 NLN"})
          << c.name << ", chunk size " << chunk;
    }
  }

  // The hostile server's line, against the limits the library reads with:
  // refused at once, not waited on for 2 GB.
  CommandReader reader(Sender::Server);
  reader.feed("MSG Hotmail Hotmail 2147483647\r\nCHG 9 NLN\r\n");
  Command command;
  EXPECT_EQ(reader.next(command), ReadResult::Error);
  EXPECT_NE(reader.error().find("2147483647"), std::string::npos) << reader.error();
}

TEST(CommandReader, PayloadLengthCountsBytesNotCharacters) {
  // "é—" is 2 + 3 bytes.
  expectSameAtEveryCut(Sender::Server, "MSG a b 5\r\n\xC3\xA9\xE2\x80\x94OUT\r\n",
                       {"MSG a b [\xC3\xA9\xE2\x80\x94]", "OUT"});
}

TEST(Command, FieldsAndErrors) {
  Command command;
  ASSERT_TRUE(splitLine("911 7", command));
  EXPECT_TRUE(command.isError());
  EXPECT_EQ(command.errorCode(), 911);
  EXPECT_EQ(command.trId(), 7u);
  EXPECT_EQ(command.field(5), "");
  ASSERT_TRUE(splitLine("NLN NLN a@b.c A", command));
  EXPECT_FALSE(command.isError());
  EXPECT_EQ(command.trId(), std::nullopt);
  for (const char* bad : {"", "-1", "1x", "4294967296", "+5", " 5"})
    EXPECT_EQ(parseUint32(bad), std::nullopt) << bad;
  EXPECT_EQ(parseUint32("4294967295"), 4294967295u);
}

TEST(Command, Formatting) {
  EXPECT_EQ(formatLine("USR", {"3", "MD5", "I", "me@x.net"}), "USR 3 MD5 I me@x.net\r\n");
  EXPECT_EQ(formatPayloadCommand("MSG", {"2", "N"}, "h\xC3\xA9"), "MSG 2 N 3\r\nh\xC3\xA9");
  for (const char* bad : {"", "a b", "a\r", "a\n", "tab\t"}) EXPECT_FALSE(isSafeField(bad)) << bad;
  EXPECT_TRUE(isSafeField("bob@x.com"));
}

}  // namespace
}  // namespace msnp
