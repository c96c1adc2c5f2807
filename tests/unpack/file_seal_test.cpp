#include "unpack/file_seal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scratch.h"

namespace {

std::string SomeBytes(size_t count) {
  std::string bytes(count, '\0');
  uint32_t state = 12345;
  for (char& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

// Writes bytes as a new file and seals it through the writer's handle, before its close, as the writers do:
// under a checksum, or with the bytes the file must hold (as for a plain setup program, its payload's).
FileSeal WriteSealed(const std::wstring& path, const std::string& bytes, bool byBytes) {
  FileSeal seal;
  EXPECT_TRUE(DrawSealKey(seal));
  if (byBytes) seal.bytes = reinterpret_cast<const uint8_t*>(bytes.data());
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  EXPECT_NE(INVALID_HANDLE_VALUE, file) << GetLastError();
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
  EXPECT_TRUE(SealFile(file, seal)) << GetLastError();
  CloseHandle(file);
  return seal;
}

TEST(FileSealTest, FileHeldAgainMatchesTheSealItsWriterTook) {
  // Sizes around a word's end: the last, partial word is sealed with its length.
  for (const bool byBytes : {false, true}) {
    for (size_t size : {0u, 1u, 3u, 4u, 5u, 200003u}) {
      SCOPED_TRACE(testing::Message() << size << " bytes" << (byBytes ? ", compared" : ", checksum"));
      ScratchDirectory scratch;
      PathBuffer path;
      BoundedCopy(path, (scratch / L"setup.exe").c_str());
      const std::string bytes = SomeBytes(size);
      const FileSeal seal = WriteSealed(path.chars, bytes, byBytes);
      EXPECT_EQ(size, seal.size);
      FileHolder holder;
      EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), HoldSealedFile(path, seal, holder));
      EXPECT_TRUE(holder.IsValid());
      EXPECT_STREQ((scratch / L"setup.exe").c_str(), path.chars);
    }
  }
}

TEST(FileSealTest, FileThatChangedOrIsAnotherIsRefusedAndNothingHeld) {
  const std::string bytes = SomeBytes(100002);  // a partial word at the end
  struct {
    const char* shows;
    size_t changedAt;  // the byte flipped in place, or npos
    long lengthChange;
    bool another;  // a copy of the same bytes put at the path
    DWORD error;
  } const cases[] = {
      {"a byte of a whole word", 1000, 0, false, ERROR_CRC},
      {"the last byte, in the partial word", bytes.size() - 1, 0, false, ERROR_CRC},
      {"one byte more", std::string::npos, 1, false, ERROR_CRC},
      {"one byte less", std::string::npos, -1, false, ERROR_CRC},
      {"the same bytes in another file", std::string::npos, 0, true, ERROR_FILE_INVALID},
  };
  for (const bool byBytes : {false, true}) {
    for (const auto& row : cases) {
      SCOPED_TRACE(testing::Message() << row.shows << (byBytes ? ", compared" : ", checksum"));
      ScratchDirectory scratch;
      const std::wstring name = scratch / L"setup.exe";
      const FileSeal seal = WriteSealed(name, bytes, byBytes);
      std::string changed = bytes;
      if (row.changedAt != std::string::npos) changed[row.changedAt] ^= 1;
      if (row.lengthChange > 0) changed += 'x';
      if (row.lengthChange < 0) changed.pop_back();
      if (row.another) {
        ASSERT_TRUE(MoveFileW(name.c_str(), (scratch / L"setup.exe.away").c_str())) << GetLastError();
        WriteWholeFile(name, changed.data(), changed.size(), CREATE_NEW);
      } else {
        WriteWholeFile(name, changed.data(), changed.size(), TRUNCATE_EXISTING);
      }

      PathBuffer path;
      BoundedCopy(path, name.c_str());
      FileHolder holder;
      EXPECT_EQ(row.error, HoldSealedFile(path, seal, holder));
      EXPECT_FALSE(holder.IsValid());
      // Only where another file lies at the path does the run let go of the path, so as to leave it alone.
      EXPECT_STREQ(row.another ? L"" : name.c_str(), path.chars);
    }
  }
}

}  // namespace
