#include "test/vorlex_fixture.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

namespace vorlex {

std::string LongText(size_t size) {
  std::string text;
  unsigned draw = 12345;
  while (text.size() < size) {
    draw = draw * 1103515245u + 12345u;
    size_t length =
        (draw >> 8) % 5 == 0 ? (draw >> 4) % 300000 : (draw >> 8) % 120;
    for (size_t i = 0; i < length; ++i) {
      text += static_cast<char>(' ' + (i * 7 + length) % 95);
    }
    text += (draw & 1) != 0 ? "\n" : "\r\n";
  }
  return text;
}

std::string VorlexTest::OtherForm(const std::string& content) {
  WriteFileBytes(oracle_.Path("file"), content);
  RunOptions quiet;
  quiet.discard_errors = true;
  EXPECT_EQ(RunTool({oracle_.Path("file")}, quiet).status, 0);
  return ReadFileBytes(oracle_.Path("file"));
}

std::string VorlexTest::TextOf(const std::string& encoded) {
  std::string plain = OtherForm(encoded);
  EXPECT_EQ(plain.rfind(kHeader, 0), 0u) << "not encoded";
  return plain.substr(std::min(plain.size(), kHeader.size()));
}

void VorlexTest::Clear() {
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    std::filesystem::remove_all(entry.path());
  }
}

std::string VorlexTest::MarkingEditor() {
  const std::string editor = Path("editor");
  WriteFileBytes(editor, "#!/bin/sh\n: >" + Quoted(Path("edited")) + "\n");
  EXPECT_EQ(chmod(editor.c_str(), 0755), 0);
  return editor;
}

}  // namespace vorlex
