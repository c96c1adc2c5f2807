// The installer's icon and version information: made by pack from its options or kept from the image, and
// read back by inspect.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tools/tool_test_support.h"

namespace {

// --icon and the version options: the resources as Explorer reads them (the version library; the icon
// group with each image by its id), and inspect shows both, as text and as JSON.
TEST_F(InstallerToolTest, IconAndVersionInformation) {
  // A 32x32 entry that leaves its bit count 0, as many files do: the group takes it from the bitmap.
  const std::vector<IconPart> parts = {{16, BitmapImage(16)}, {32, BitmapImage(32), 0}, {0, PngImage()}};
  const std::wstring icon = folder / L"browser.ico";
  const std::vector<char> iconBytes = IconFile(parts);
  WriteWholeFile(icon, iconBytes.data(), iconBytes.size());
  const ToolRun packed = Pack(Archive(), SetupProgram(), output,
                              L" --icon=" + Quoted(icon) +
                                  L" --product-name=\"Nalvex Browser\" --product-version=120.0.6099.71"
                                  L" --company=\"Nalvex Ltd.\" --description=\"Nalvex Browser installer\""
                                  L" --copyright=\"\u00A9 2026 Nalvex Ltd.\"");
  ASSERT_EQ(0u, packed.exitCode) << testing::PrintToString(packed.output);

  EXPECT_EQ(L"Nalvex Browser", ReadVersionString(output, L"ProductName"));
  EXPECT_EQ(L"120.0.6099.71", ReadVersionString(output, L"ProductVersion"));
  EXPECT_EQ(L"120.0.6099.71", ReadVersionString(output, L"FileVersion")) << "the product version stands in";
  EXPECT_EQ(L"Nalvex Ltd.", ReadVersionString(output, L"CompanyName"));
  EXPECT_EQ(L"Nalvex Browser installer", ReadVersionString(output, L"FileDescription"));
  EXPECT_EQ(L"\u00A9 2026 Nalvex Ltd.", ReadVersionString(output, L"LegalCopyright"));
  EXPECT_EQ(L"120.0.6099.71 120.0.6099.71", FixedVersions(output));

  HMODULE module = LoadLibraryExW(output.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(nullptr, module);
  HRSRC group = FindResourceW(module, MAKEINTRESOURCEW(1), RT_GROUP_ICON);
  ASSERT_NE(nullptr, group);
  const auto* directory = static_cast<const uint8_t*>(LockResource(LoadResource(module, group)));
  ASSERT_EQ(6 + 14 * parts.size(), SizeofResource(module, group));
  EXPECT_EQ(parts.size(), static_cast<size_t>(directory[4]));
  for (size_t i = 0; i < parts.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "image " << i);
    const uint8_t* entry = directory + 6 + 14 * i;
    EXPECT_EQ(parts[i].width, entry[0]);
    EXPECT_EQ(32u, static_cast<unsigned>(entry[6] | entry[7] << 8)) << "bit count";
    const unsigned id = entry[12] | entry[13] << 8;
    HRSRC image = FindResourceW(module, MAKEINTRESOURCEW(id), RT_ICON);
    ASSERT_NE(nullptr, image);
    const char* bytes = static_cast<const char*>(LockResource(LoadResource(module, image)));
    EXPECT_TRUE(std::vector<char>(bytes, bytes + SizeofResource(module, image)) == parts[i].bytes);
  }
  FreeLibrary(module);

  const ToolRun text = RunTool(L"inspect " + Quoted(output));
  EXPECT_EQ(0u, text.exitCode);
  for (const wchar_t* says : {L"icon: group #1, 3 images: 16x16 32-bit, 32x32 32-bit, 256x256 32-bit\n",
                              L"version information: file version 120.0.6099.71, product version 120.0.6099.71\n",
                              L"  ProductName      \"Nalvex Browser\"\n", L"signature: none\n"}) {
    EXPECT_NE(std::wstring::npos, text.output.find(says))
        << testing::PrintToString(says) << " in " << testing::PrintToString(text.output);
  }
  const ToolRun json = RunTool(L"inspect --json " + Quoted(output));
  EXPECT_EQ(0u, json.exitCode);
  const std::vector<char> setup = FileBytes(SetupProgram());
  for (const std::wstring& says : std::vector<std::wstring>{
           L"{\"width\": 16, \"height\": 16, \"bitCount\": 32, \"size\": 1128, \"present\": true}",
           L"{\"width\": 256, \"height\": 256, \"bitCount\": 32, \"size\": 12, \"present\": true}]}",
           // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one object, over four lines
           L"\"versionInfo\": {\"fileVersion\": \"120.0.6099.71\", \"productVersion\": \"120.0.6099.71\", "
           L"\"strings\": {\"CompanyName\": \"Nalvex Ltd.\", \"FileDescription\": \"Nalvex Browser installer\", "
           L"\"FileVersion\": \"120.0.6099.71\", \"LegalCopyright\": \"\u00A9 2026 Nalvex Ltd.\", "
           L"\"ProductName\": \"Nalvex Browser\", \"ProductVersion\": \"120.0.6099.71\"}},",
           L"\"name\": \"BROWSER.PACKED.7Z\", \"size\": " + std::to_wstring(FileBytes(Archive()).size()) +
               L", \"role\": \"archive-packed\", \"sha256\": \"" + Sha256Of(FileBytes(Archive())) +
               L"\", \"cabinet\": null}",
           L"\"role\": \"setup-cabinet\"",
           // The setup program inside the cabinet, as expanded: the digest of the input.
           L"\"cabinet\": {\"method\": \"MSZIP\", \"files\": 1, \"entry\": \"setup.exe\", \"entrySize\": " +
               std::to_wstring(setup.size()) + L", \"entrySha256\": \"" + Sha256Of(setup) + L"\"}}",
           L"{\n  \"formatVersion\": 1,\n  \"installer\": ",
           L"\"satisfied\": true,\n  \"exitCode\": null,\n  \"problems\": [],", L"\"previousVersion\": null,"}) {
    EXPECT_NE(std::wstring::npos, json.output.find(says))
        << testing::PrintToString(says) << " in " << testing::PrintToString(json.output);
  }
}

// An image that brings its own version information and icon packs without either option, and keeps them.
TEST_F(InstallerToolTest, AnImageKeepsItsOwnIconAndVersionInformation) {
  // The tool's own version block, and an icon group with its one image.
  HMODULE tool = LoadLibraryExW((BinaryDirectory() + L"installer-tool.exe").c_str(), nullptr,
                                LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(nullptr, tool);
  HRSRC found = FindResourceW(tool, MAKEINTRESOURCEW(1), RT_VERSION);
  ASSERT_NE(nullptr, found);
  const char* block = static_cast<const char*>(LockResource(LoadResource(tool, found)));
  const std::vector<char> version(block, block + SizeofResource(tool, found));
  FreeLibrary(tool);
  const std::vector<char> icon = IconFile({{16, BitmapImage(16)}});
  std::vector<char> group(icon.begin(), icon.begin() + 6 + 14);
  Put16(group, 18, 1);  // the group entry's id takes the place of the file entry's offset
  const std::wstring image = folder / L"branded.exe";
  ImageWithResources(image, {{RT_VERSION, MAKEINTRESOURCEW(1), version},
                             {RT_ICON, MAKEINTRESOURCEW(1), BitmapImage(16)},
                             {RT_GROUP_ICON, MAKEINTRESOURCEW(1), group}});

  const ToolRun packed = Pack(Archive(), SetupProgram(), output, L" --image=" + Quoted(image));
  ASSERT_EQ(0u, packed.exitCode) << testing::PrintToString(packed.output);
  EXPECT_EQ(ReadVersionString(image, L"ProductVersion"), ReadVersionString(output, L"ProductVersion"));
  const ToolRun inspected = RunTool(L"inspect " + Quoted(output));
  EXPECT_NE(std::wstring::npos, inspected.output.find(L"icon: group #1, 1 image: 16x16 32-bit\n"))
      << testing::PrintToString(inspected.output);
}

}  // namespace
