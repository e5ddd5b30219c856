// The README's link examples, run as they stand in one program: side B's
// DIMs get a name of their own, hosts are loopback, ports free ones, shared
// folders the test's. Each COM must connect cleanly and the SEND lines must
// have their effect at the other side. (The e-mail example needs mail
// servers and asks for passwords: the mail tests cover those links.)
#include "pages/example_runner.h"

namespace {

struct ExampleLine {
  char side;  // 'A', 'B' or ' '
  std::string text;
};

size_t indentOf(const std::string& l) {
  size_t n = l.find_first_not_of(' ');
  return n == std::string::npos ? l.size() : n;
}

// The README's code blocks (lines indented by four or more blanks), each as
// its COM and SEND lines: an "A: " or "B: " prefix names the side, a line
// that is no command continues the one before, a comment after two or more
// blanks is cut off, and the "proc run" lines are left out (the test runs
// the background process itself).
std::vector<std::vector<ExampleLine>> readmeBlocks() {
  std::vector<std::vector<ExampleLine>> blocks(1);
  std::istringstream in(example_sourceFile("README.md"));
  std::string l;
  while (std::getline(in, l)) {
    if (l.empty()) continue;
    if (indentOf(l) < 4) {
      if (!blocks.back().empty()) blocks.emplace_back();
      continue;
    }
    std::string body = l.substr(indentOf(l));
    char side = ' ';
    if (body.size() > 3 && (body[0] == 'A' || body[0] == 'B') && body[1] == ':' && body[2] == ' ') {
      side = body[0];
      body = body.substr(3);
    }
    size_t comment = body.find("  ");
    if (comment != std::string::npos) body.erase(comment);
    if (str_equalsCi(body, "proc run")) continue;
    if (str_startsWithCi(body, "com ") || str_startsWithCi(body, "send "))
      blocks.back().push_back({side, body});
    else if (!blocks.back().empty())
      blocks.back().back().text += " " + body;
  }
  if (blocks.back().empty()) blocks.pop_back();
  return blocks;
}

class ReadmeExamples : public ExampleRunner {
 protected:
  // The block whose first line holds the word, made local.
  std::vector<std::string> block(const std::string& word) {
    for (const auto& b : readmeBlocks()) {
      if (str_findCi(b.front().text, word) == std::string::npos) continue;
      std::vector<std::string> lines;
      for (const auto& e : b) lines.push_back(local(e));
      // A side that listens is set up before the one that connects to it.
      std::stable_partition(lines.begin(), lines.end(), [](const std::string& l) {
        return str_findCi(l, " rx ") != std::string::npos && str_findCi(l, " tx ") == std::string::npos;
      });
      return lines;
    }
    ADD_FAILURE() << "no README example with " << word;
    return {};
  }
  std::string local(const ExampleLine& e) {
    std::string l = e.text;
    if (e.side == 'B') l = example_replaceAll(l, "dim=(\\w+)", "dim=$1B");
    l = example_replaceAll(l, "<host [AB]>|192\\.0\\.2\\.10", "127.0.0.1");
    for (const char* p : {"33330", "33331", "33340", "1502", "502"})
      l = example_replaceAll(l, std::string("\\b") + p + "\\b", std::to_string(portFor(p)));
    l = example_replaceAll(l, "/shared/", dir_ + "/");
    // Every DIM a line names exists, as the README assumes.
    std::smatch m;
    if (std::regex_search(l, m, std::regex("dim=(\\w+)", std::regex::icase)) && !dim_find(str_upper(m[1].str())))
      newDim(m[1].str(), "i32", 100);
    return l;
  }
  // Ports of the README, each a free one here; the Modbus client's device
  // port is the example server's.
  int portFor(const std::string& p) {
    const std::string key = p == "502" ? "1502" : p;
    auto it = ports_.find(key);
    if (it != ports_.end()) return it->second;
    const int port = key == "33340" || key == "1502" ? e2e_freeTcpPort() : freeUdpPort();
    ports_[key] = port;
    return port;
  }
  // Runs a link example between A and B, then checks its SEND line ran at B.
  void linkExample(const std::string& word) {
    newDim("X", "i32", 10);
    procRun();
    const auto lines = block(word);
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& l : lines) runClean(l);
    EXPECT_TRUE(valueIs("X.0", "1")) << lines.back();
  }
  std::map<std::string, int> ports_;
};

TEST_F(ReadmeExamples, BlocksAreFound) {
  const auto blocks = readmeBlocks();
  // UDP, FILE, TCP, e-mail, the Modbus TCP client and its server.
  ASSERT_EQ(blocks.size(), 6u);
  EXPECT_EQ(blocks[3].size(), 4u);  // the e-mail COM lines and their continuation lines
  EXPECT_NE(blocks[3][0].text.find("EVERY=60"), std::string::npos);
}

TEST_F(ReadmeExamples, UdpLink) { linkExample("tx UDP"); }
TEST_F(ReadmeExamples, FileLink) { linkExample("tx FILE"); }
TEST_F(ReadmeExamples, TcpLink) { linkExample("rx TCP"); }

TEST_F(ReadmeExamples, ModbusTcpClientAndServer) {
  procRun();
  // The server first, so that the client finds it.
  std::vector<std::string> lines = block("rx MBTCP");
  ASSERT_EQ(lines.size(), 1u);
  const auto client = block("tx MBTCP");
  ASSERT_EQ(client.size(), 3u);
  lines.insert(lines.end(), client.begin(), client.end());
  for (const auto& l : lines) runClean(l);
  // The client's write reaches the server's DIM.
  EXPECT_TRUE(valueIs("V.20", "5"));
  EXPECT_TRUE(valueIs("V.21", "6"));
  EXPECT_TRUE(valueIs("V.22", "7"));
}

}  // namespace
