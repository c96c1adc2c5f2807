// installer-tool inspect: the verdict by the bootstrapper's own rules, as text and as JSON.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/launch/launch_support.h"
#include "tests/tools/tool_test_support.h"

namespace {

// inspect judges with the bootstrapper's own rules: images carrying each arrangement of payloads.
TEST_F(InstallerToolTest, InspectJudgesPayloadsAsTheBootstrapperDoes) {
  // Installers that the tool itself no longer packs, made from a packed one: text after the version's
  // terminator, a version too long for the patch route, a payload name that is no plain file name.
  const std::wstring packed = folder / L"packed.exe";
  ASSERT_EQ(0u, Pack(Archive(), SetupProgram(), packed).exitCode);
  const std::wstring trailing = folder / L"trailing.exe";
  ASSERT_TRUE(CopyFileW(packed.c_str(), trailing.c_str(), FALSE));
  std::vector<char> version = Utf16Bytes(L"7.0");
  for (char c : Utf16Bytes(L"x")) version.push_back(c);
  AddResources(trailing, {{RT_RCDATA, MAKEINTRESOURCEW(1), version}});
  const std::wstring patch = folder / L"patch.exe";
  ASSERT_EQ(0u, Pack(Archive(), SetupProgram(), patch, L" --setup-form=patch").exitCode);
  AddResources(patch, {{RT_RCDATA, MAKEINTRESOURCEW(1), Utf16Bytes(std::wstring(260, L'7'))}});
  // A text of an odd size whose last whole character is a terminator: taken whole, it would read "7.0".
  const std::wstring oddText = folder / L"odd-text.exe";
  ASSERT_TRUE(CopyFileW(packed.c_str(), oddText.c_str(), FALSE));
  std::vector<char> odd = Utf16Bytes(L"7.0");
  odd.push_back('x');
  AddResources(oddText, {{RT_RCDATA, MAKEINTRESOURCEW(1), odd}});
  // Taken by the bootstrapper, but the setup program could never install from the archive.
  const std::wstring notArchive = folder / L"not-an-archive.exe";
  ImageWithResources(notArchive, {{L"B7", L"BROWSER.7Z", {'P', 'K', 3, 4, 'z', 'i', 'p'}},
                                  {L"BN", L"SETUP.EXE", FileBytes(SetupProgram())}});
  const std::wstring pathName = folder / L"path-name.exe";
  ImageWithResources(pathName, {{L"B7", L"BROWSER\\..\\X.7Z", FileBytes(Archive())},
                                {L"BN", L"SETUP.EXE", FileBytes(SetupProgram())}});

  struct Row {
    std::wstring image;
    DWORD exitCode;
    std::wstring says;
  };
  const std::wstring bin = BinaryDirectory();
  const Row rows[] = {
      {bin + L"payloads_standin_shipped.dll", 0, L"MSZIP, 1 file, the first expanded: setup.exe"},
      {bin + L"payloads_patch.dll", 0, L"patch for the installed setup program"},
      {bin + L"payloads_integer_and_empty.dll", 1,
       L"BROWSER.SKIPPED                   70,001 bytes  not seen: the bootstrapper's pass"},
      {bin + L"payloads_integer_and_empty.dll", 1,
       L"BN \"SETUP.PLAIN\" holds a setup program that is no Windows program"},
      {bin + L"payloads_none.dll", 1, L"no archive"},
      {bin + L"payloads_archive_only.dll", 1,
       L"no setup payload (a non-empty entry named \"setup...\" under B7, BL or BN): "
       L"the bootstrapper ends with 115"},
      {bin + L"payloads_stray_beside_archive.dll", 1, L"B7 \"X-SETUP.EXE\" has a name that begins with neither"},
      // After a naming fault the bootstrapper looks no further, in any type.
      {bin + L"payloads_stray_after_archive_type.dll", 1,
       L"SETUP.EX_                         30,427 bytes  not seen: the bootstrapper stopped"},
      {bin + L"payloads_two_archives_one_type.dll", 1,
       L"SETUP.EX_                         30,427 bytes  not seen: the bootstrapper stopped"},
      {bin + L"payloads_two_archives_two_types.dll", 1,
       L"BN \"BROWSER.B\" is a second payload of its role: the "
       L"bootstrapper ends with 115"},
      {bin + L"payloads_long_setup_name.dll", 1, L"has a name of 260 characters or more"},
      {pathName, 1, L"archive with no plain file name (a path separator"},
      {pathName, 1, L"B7 \"BROWSER\\..\\X.7Z\" has a name that is no plain file name"},
      {bin + L"payloads_bad_cabinet.dll", 1, L"BL \"SETUP.EX_\" is not one whole cabinet"},
      {bin + L"payloads_patch_named_setup.dll", 1, L"B7 \"SETUP.EXE\" is named like the setup.exe made from it"},
      // Refused at the end of its type's pass: the archive under the next type is never seen.
      {bin + L"payloads_patch_named_setup.dll", 1,
       L"  B7  SETUP.EXE                        100,003 bytes  setup payload named like the setup.exe made from it"},
      {bin + L"payloads_patch_named_setup.dll", 1,
       L"  BL  BROWSER.7Z                        70,001 bytes  not seen: the bootstrapper stopped"},
      {bin + L"payloads_cabinet_named_setup.dll", 1,
       L"BL \"SETUP.EXE.\" is named like the setup.exe made from it (Windows "
       L"ignores letter case and trailing dots and spaces): the bootstrapper "
       L"ends with 115"},
      // The name is taken; what the cabinet holds is the tests' stand-in bytes, no program.
      {bin + L"payloads_cabinet_trailing_dot.dll", 1,
       L"BL \"SETUP.EX_.\" holds a setup program that is no Windows program"},
      {bin + L"config_odd.dll", 1, L"RT_RCDATA 1 is not a whole, terminated UTF-16 text"},
      {trailing, 1, L"RT_RCDATA 1 holds characters after a terminator"},
      {oddText, 1, L"RT_RCDATA 1 is not a whole, terminated UTF-16 text"},
      {notArchive, 1, L"B7 \"BROWSER.7Z\" is no 7z archive (it does not begin with the 7z signature)"},
      {patch, 1,
       L"the previous-version text has 260 characters; a patch's text is looked for in the installed "
       L"setup program's UninstallString, which holds 259"},
      {bin + L"payload-data\\archive.bin", 1, L"payload-data\\archive.bin is not a Windows program"},
      {bin + L"payload-data", 1, L"the installer " + BinaryDirectory() + L"payload-data is a folder, not a file"},
      {bin + L"no-such-installer.exe", 1, L"there is no installer " + BinaryDirectory() + L"no-such-installer.exe"},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << testing::PrintToString(rows[i].image));
    const ToolRun run = RunTool(L"inspect " + Quoted(rows[i].image));
    EXPECT_EQ(rows[i].exitCode, run.exitCode) << testing::PrintToString(run.output);
    EXPECT_NE(std::wstring::npos, run.output.find(rows[i].says)) << testing::PrintToString(run.output);
    EXPECT_NE(std::wstring::npos, run.output.find(rows[i].exitCode == 0 ? L"rules: satisfied" : L"rules: NOT"));

    // --json gives the same verdict, and the same exit code of the bootstrapper as the text names.
    const ToolRun json = RunTool(L"inspect --json " + Quoted(rows[i].image));
    EXPECT_EQ(rows[i].exitCode, json.exitCode);
    EXPECT_NE(std::wstring::npos,
              json.output.find(rows[i].exitCode == 0 ? L"\"satisfied\": true," : L"\"satisfied\": false,"));
    const size_t ends = run.output.find(L"the bootstrapper ends with ");
    const std::wstring exitCode = ends == std::wstring::npos ? L"null" : run.output.substr(ends + 27, 3);
    EXPECT_NE(std::wstring::npos, json.output.find(L"\"exitCode\": " + exitCode + L","))
        << testing::PrintToString(json.output);
  }
}

// inspect --json's digests against the system's SHA-256, at the lengths where padding goes wrong: one
// byte short of, at and past the 56-byte length field and the 64-byte block, and a payload of many blocks.
TEST_F(InstallerToolTest, InspectJsonDigestsEveryPayload) {
  const std::wstring image = folder / L"sizes.exe";
  std::vector<Added> resources;
  std::vector<std::wstring> names;
  for (size_t size : {1, 55, 56, 57, 63, 64, 65, 119, 120, 70001}) {
    names.push_back(L"BROWSER." + std::to_wstring(size));
    std::vector<char> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + size);
    resources.push_back({L"BN", nullptr, bytes});
  }
  for (size_t i = 0; i < resources.size(); ++i) resources[i].name = names[i].c_str();
  ImageWithResources(image, resources);

  const ToolRun run = RunTool(L"inspect --json " + Quoted(image));
  EXPECT_EQ(1u, run.exitCode) << "a second archive: the bootstrapper refuses it";
  for (const Added& resource : resources) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(resource.name)));
    const std::wstring entry = L"\"name\": \"" + std::wstring(resource.name) + L"\", \"size\": " +
                               std::to_wstring(resource.bytes.size()) + L", ";
    const size_t at = run.output.find(entry);
    ASSERT_NE(std::wstring::npos, at) << testing::PrintToString(run.output);
    const size_t digest = run.output.find(L"\"sha256\": \"", at);
    ASSERT_NE(std::wstring::npos, digest);
    EXPECT_EQ(Sha256Of(resource.bytes), run.output.substr(digest + 11, 64));
  }
}

// A cabinet's setup program is expanded into the temporary folder to be judged, and deleted with the cabinet
// file it was expanded from, whether it is a program or not.
TEST_F(InstallerToolTest, InspectLeavesNothingInTheTemporaryFolder) {
  ScratchDirectory temp;
  ScopedEnvironment tmp{L"TMP", temp.path().c_str()};
  ScopedEnvironment tempVariable{L"TEMP", temp.path().c_str()};
  const std::wstring bin = BinaryDirectory();
  for (const std::wstring& arguments : {L"inspect " + Quoted(bin + L"payloads_standin_shipped.dll"),
                                        L"inspect --json " + Quoted(bin + L"payloads_standin_shipped.dll"),
                                        L"inspect " + Quoted(bin + L"payloads_shipped.dll")}) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    const ToolRun run = RunTool(arguments);
    EXPECT_NE(std::wstring::npos, run.output.find(L"setup.exe")) << testing::PrintToString(run.output);
    EXPECT_TRUE(FolderEntries(temp.path()).empty()) << testing::PrintToString(FolderEntries(temp.path()));
  }
}

// Texts from the installer reach the JSON escaped: quotes, backslashes, control characters and an unpaired
// surrogate (which has no UTF-8 form) as escapes, other characters as UTF-8.
TEST_F(InstallerToolTest, InspectJsonEscapesWhatTheInstallerHolds) {
  const std::wstring image = folder / L"odd-texts.exe";
  ImageWithResources(image, {{L"B7", L"BROWSER\"Q\\Z", {'7', 'z'}},
                             {L"BL", L"SETUP.\u00C9\xDC00", {'x'}},
                             {RT_RCDATA, MAKEINTRESOURCEW(1), Utf16Bytes(L"7\"\\\x01\u00e9\xD800\t")}});
  const ToolRun run = RunTool(L"inspect --json " + Quoted(image));
  EXPECT_EQ(1u, run.exitCode);
  for (const wchar_t* says : {L"\"name\": \"BROWSER\\\"Q\\\\Z\"", L"\"name\": \"SETUP.\u00C9\\udc00\"",
                              L"\"previousVersion\": \"7\\\"\\\\\\u0001\u00e9\\ud800\\t\"", L"\"exitCode\": 112,",
                              L"\"satisfied\": false,", L"\"signed\": false\n}\n"}) {
    EXPECT_NE(std::wstring::npos, run.output.find(says))
        << testing::PrintToString(says) << " in " << testing::PrintToString(run.output);
  }
}

}  // namespace
