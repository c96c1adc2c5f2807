// Packing: a copy of the bootstrapper image gets the payloads' resource entries through the system's
// resource update and their bytes straight from the input files (payload_section.cpp), in a temporary file
// beside the output that replaces the output only once it is whole and inspected.
#include "tools/pack.h"

#include "text/holders.h"
#include "tools/files.h"
#include "tools/image.h"
#include "tools/input_rules.h"
#include "tools/inspect.h"
#include "tools/interruption.h"
#include "tools/output.h"
#include "tools/payload_section.h"
#include "tools/setup_cabinet.h"
#include "unpack/cabinet_check.h"

namespace {

constexpr wchar_t kArchiveName[] = L"BROWSER.PACKED.7Z";
constexpr wchar_t kUncompressedArchiveName[] = L"BROWSER.7Z";
constexpr wchar_t kCabinetName[] = L"SETUP.EX_";
constexpr wchar_t kPlainName[] = L"SETUP.EXE";
constexpr wchar_t kPatchName[] = L"SETUP.PATCH";
// Room for the resource directory, the new section's header and its alignment.
constexpr uint64_t kResourceOverhead = uint64_t{64} * 1024;

// Says why the packing will not go on; always false.
bool Refuse(const wchar_t* format, const std::wstring& a, const std::wstring& b = std::wstring(),
            const std::wstring& c = std::wstring()) {
  Error((L"refused: " + std::wstring(format)).c_str(), a.c_str(), b.c_str(), c.c_str());
  return false;
}

bool FullPathOf(const std::wstring& path, std::wstring& full) {
  if (!FullPath(path, full)) return Refuse(L"%ls is not a usable path\n", path);
  return true;
}

bool OpenPackInput(InputFile& input) {
  const std::wstring fault = OpenInput(input);
  if (!fault.empty()) return Refuse(L"%ls\n", fault);
  if (input.size > kMaxInstallerBytes) {
    Error(
        L"refused: the %ls %ls has %ls bytes; an installer and each of its parts stay below %ls bytes "
        L"(2 GiB - 64 KiB)\n",
        input.role, input.given.c_str(), Thousands(input.size).c_str(), Thousands(kMaxInstallerBytes).c_str());
    return false;
  }
  return true;
}

// What the installer will carry must be able to work: an archive that is a 7z archive, a setup program
// that Windows x64 can start (a patch is not a program), and two different files.
bool CheckPayloadInputs(const InputFile& archive, const InputFile& setup, SetupForm form) {
  if (SameFile(archive.identity, setup.identity)) {
    return Refuse(L"the archive %ls and the setup program %ls are the same file\n", archive.given, setup.given);
  }
  uint8_t head[kImageHeaderBytes];
  size_t size = 0;
  if (!ReadHead(archive.path, head, sizeof(head), size)) return Refuse(L"cannot read the archive %ls\n", archive.given);
  std::wstring fault = ArchiveFault(head, size);
  if (!fault.empty()) return Refuse(L"the archive %ls is %ls\n", archive.given, fault);
  if (form == SetupForm::kPatch) return true;
  if (!ReadHead(setup.path, head, sizeof(head), size))
    return Refuse(L"cannot read the setup program %ls\n", setup.given);
  fault = ProgramFault(head, size);
  if (!fault.empty()) return Refuse(L"the setup program %ls is %ls\n", setup.given, fault);
  return true;
}

// The image must be a 64-bit program that carries none of the resources the packing adds: the
// bootstrapper takes the first payload of a role, so an old one would win or make a second.
bool CheckImage(const InputFile& image, const FileIdentity& identity, ImageFacts& facts) {
  if (!ReadImageFacts(image.path, facts) || facts.machine != IMAGE_FILE_MACHINE_AMD64 ||
      (facts.characteristics & IMAGE_FILE_EXECUTABLE_IMAGE) == 0 || (facts.characteristics & IMAGE_FILE_DLL)) {
    return Refuse(L"the bootstrapper image %ls is not an x64 Windows program\n", image.given);
  }
  // The signature covers the image as it is; every payload added would make it stale.
  if (facts.certificateOffset != 0 || facts.certificateSize != 0) {
    return Refuse(
        L"the bootstrapper image %ls carries an Authenticode signature, which packing would leave "
        L"stale: pack the unsigned bootstrapper and sign after packing\n",
        image.given);
  }
  // The resource update puts its new section after a COFF symbol table, outside the mapped image.
  if (facts.symbolTable != 0 || facts.symbols != 0) {
    return Refuse(
        L"the bootstrapper image %ls carries a COFF symbol table: strip it first "
        L"(SOURCE_DATE_EPOCH=0 x86_64-w64-mingw32-strip)\n",
        image.given);
  }
  HMODULE module =
      LoadLibraryExW(image.path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (module == nullptr) {
    return Refuse(L"the bootstrapper image %ls cannot be loaded: %ls\n", image.given, SystemMessage(GetLastError()));
  }
  std::wstring clash;
  for (const wchar_t* type : kPayloadTypes) {
    // Any entry of a payload type is a clash, whatever its name.
    if (clash.empty() && HasResourcesOfType(module, type)) clash = Format(L"resources of type %ls", type);
  }
  if (clash.empty() && FindResourceW(module, MAKEINTRESOURCEW(kPreviousVersionId), RT_RCDATA) != nullptr) {
    clash = L"an RT_RCDATA 1 (previous-version) resource";
  }
  if (clash.empty()) clash = IdentityClash(module, identity);
  FreeLibrary(module);
  if (!clash.empty()) {
    return Refuse(L"the bootstrapper image %ls already carries %ls: pack a bare bootstrapper\n", image.given, clash);
  }
  return true;
}

// An interruption is honoured between the steps of a packing; the temporary files go with their holders.
bool Stopped() {
  if (!Interrupted()) return false;
  Error(L"interrupted: nothing written\n");
  return true;
}

bool AddResource(HANDLE update, const wchar_t* type, const wchar_t* name, const void* bytes, DWORD size) {
  if (UpdateResourceW(update, type, name, MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL), const_cast<void*>(bytes), size)) {
    return true;
  }
  const DWORD error = GetLastError();
  const std::wstring typeText = IS_INTRESOURCE(type)
                                    ? Format(L"type %u", static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(type)))
                                    : std::wstring(type);
  const std::wstring nameText = IS_INTRESOURCE(name)
                                    ? Format(L"#%u", static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(name)))
                                    : std::wstring(name);
  Error(L"failed: adding %ls %ls: %ls\n", typeText.c_str(), nameText.c_str(), SystemMessage(error).c_str());
  return false;
}

// The resource update gets a stand-in of one byte for each payload; PlacePayloads puts the bytes in.
bool AddPayloadStandIn(HANDLE update, const PlannedPayload& payload) {
  const uint8_t standIn = 0;
  return AddResource(update, payload.type, payload.name, &standIn, 1);
}

// The temporary image holds what was planned, byte counts included, keeps the bootstrapper's alignment
// and hardening, and passes the bootstrapper's rules.
bool VerifyPacked(const std::wstring& path, const ImageFacts& input, const std::vector<PlannedPayload>& planned,
                  const std::vector<uint64_t>& sizes, const PackRequest& request, const IdentityResources& identity) {
  ImageFacts packed;
  if (!ReadImageFacts(path, packed)) {
    Error(L"failed: the packed image cannot be read back\n");
    return false;
  }
  if (packed.fileAlignment != input.fileAlignment || packed.dllCharacteristics != input.dllCharacteristics ||
      packed.machine != input.machine) {
    Error(L"failed: the resource update changed the image's alignment or hardening\n");
    return false;
  }
  if (packed.sizeOfImage >= kMaxInstallerBytes) {
    Error(L"refused: the packed image would map %ls bytes; an installer stays below %ls\n",
          Thousands(packed.sizeOfImage).c_str(), Thousands(kMaxInstallerBytes).c_str());
    return false;
  }
  Inspection inspection;
  // The setup program itself was judged before it went into the cabinet.
  const bool satisfied = InspectInstaller(path.c_str(), inspection, nullptr, false);
  bool same = inspection.payloads.size() == planned.size();
  for (size_t i = 0; same && i < planned.size(); ++i) {
    const FoundPayload& found = inspection.payloads[i];
    same =
        found.type == planned[i].type && lstrcmpiW(found.name.c_str(), planned[i].name) == 0 && found.size == sizes[i];
  }
  same = same && inspection.hasPreviousVersion == request.hasPreviousVersion &&
         inspection.previousVersion == request.previousVersion;
  // The icon and version information that were added, as Explorer reads them. An image may bring its own
  // when none is added.
  if (!identity.icons.empty()) {
    same = same && inspection.icon.size() == identity.icons.size();
    for (const IconImage& icon : inspection.icon) same = same && icon.present;
  }
  same = same && (identity.version.empty() || inspection.hasVersionInfo);
  if (!satisfied || !same) {
    Error(L"failed: the packed image does not read back as packed\n");
    for (const std::wstring& problem : inspection.problems) Error(L"  %ls\n", problem.c_str());
    return false;
  }
  return true;
}

// The payloads in the order the bootstrapper searches them (B7, BL, BN), which is also how an
// inspection lists them.
std::vector<PlannedPayload> PlanPayloads(const PackRequest& request, const InputFile& archive, const InputFile& setup,
                                         const std::wstring& cabinet) {
  std::vector<PlannedPayload> payloads;
  const bool packedArchive = request.archiveType == kPackedType;
  PlannedPayload archivePayload{packedArchive                         ? kPackedType
                                : request.archiveType == kCabinetType ? kCabinetType
                                                                      : kPlainType,
                                packedArchive ? kArchiveName : kUncompressedArchiveName, archive.path, archive.role,
                                archive.given};
  PlannedPayload setupPayload{kCabinetType, kCabinetName, cabinet, L"setup cabinet", cabinet};
  if (request.setupForm == SetupForm::kPlain) {
    setupPayload = {kPlainType, kPlainName, setup.path, setup.role, setup.given};
  }
  if (request.setupForm == SetupForm::kPatch) {
    setupPayload = {kPackedType, kPatchName, setup.path, setup.role, setup.given};
  }
  payloads.push_back(archivePayload);
  payloads.push_back(setupPayload);
  auto rank = [](const wchar_t* type) {
    return lstrcmpW(type, kPackedType) == 0 ? 0 : lstrcmpW(type, kCabinetType) == 0 ? 1 : 2;
  };
  // Within one type the resource directory sorts names: "BROWSER..." before "SETUP...".
  if (rank(payloads[1].type) < rank(payloads[0].type)) std::swap(payloads[0], payloads[1]);
  return payloads;
}

// The image's bytes into the file made beside the output; a failure names the side that failed.
bool CopyImage(const InputFile& image, const std::wstring& target, const std::wstring& written) {
  FileHolder from(CreateFileW(image.path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  FileHolder to(CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  Copying copying(nullptr);
  const CopyFault fault = !from.IsValid() ? CopyFault::kReading
                          : !to.IsValid() ? CopyFault::kWriting
                                          : CopyBytes(from.Get(), to.Get(), 0, image.size, copying);
  if (fault == CopyFault::kReading) {
    Error(L"failed: reading the %ls %ls: %ls\n", image.role, image.given.c_str(),
          SystemMessage(GetLastError()).c_str());
  } else if (fault == CopyFault::kWriting) {
    Error(L"failed: writing %ls: %ls\n", written.c_str(), SystemMessage(GetLastError()).c_str());
  }
  return fault == CopyFault::kNone;
}

}  // namespace

int Pack(const PackRequest& request) {
  const ULONGLONG started = GetTickCount64();
  // The texts first: they need no file, and a wrong one is the cheapest mistake to report.
  if (request.hasPreviousVersion) {
    const std::wstring fault = PreviousVersionFault(request.previousVersion, request.setupForm == SetupForm::kPatch);
    if (!fault.empty()) {
      Error(L"refused: %ls\n", fault.c_str());
      return 1;
    }
  }
  const std::wstring identityFault = IdentityFault(request.identity);
  if (!identityFault.empty()) {
    Error(L"refused: %ls\n", identityFault.c_str());
    return 1;
  }

  InputFile inputs[3];
  inputs[0].role = L"archive";
  inputs[1].role = L"setup program";
  inputs[2].role = L"bootstrapper image";
  InputFile& archive = inputs[0];
  InputFile& setup = inputs[1];
  InputFile& image = inputs[2];
  archive.given = request.archive;
  setup.given = request.setup;
  image.given = request.image;
  std::wstring output;
  if (!FullPathOf(request.archive, archive.path) || !FullPathOf(request.setup, setup.path) ||
      !FullPathOf(request.image, image.path) || !FullPathOf(request.output, output)) {
    return 1;
  }
  for (InputFile& input : inputs) {
    if (!OpenPackInput(input)) return 1;
  }
  const std::wstring outputFault = OutputFault(output, request.output, inputs, 3);
  if (!outputFault.empty()) {
    Refuse(L"%ls\n", outputFault);
    return 1;
  }
  if (!CheckPayloadInputs(archive, setup, request.setupForm)) return 1;
  ImageFacts facts;
  if (!CheckImage(image, request.identity, facts)) return 1;
  IdentityResources identity;
  std::wstring fault;
  if (!MakeIdentity(request.identity, identity, fault)) {
    Error(L"refused: %ls\n", fault.c_str());
    return 1;
  }
  const uint64_t versionBytes = request.hasPreviousVersion ? (request.previousVersion.size() + 1) * 2 : 0;
  const uint64_t estimate =
      image.size + archive.size + setup.size + versionBytes + identity.Bytes() + kResourceOverhead;
  if (estimate >= kMaxInstallerBytes) {
    Error(L"refused: the installer would hold about %ls bytes; an installer stays below %ls bytes (2 GiB - 64 KiB)\n",
          Thousands(estimate).c_str(), Thousands(kMaxInstallerBytes).c_str());
    return 1;
  }

  // How messages name the installer while it is made.
  const std::wstring written = L"the installer beside the output " + request.output;
  OutputBeside packed(output);
  if (!packed.Make()) {
    Error(L"failed: cannot make a file beside the output %ls: %ls\n", request.output.c_str(),
          SystemMessage(GetLastError()).c_str());
    return 1;
  }
  if (!CopyImage(image, packed.path(), written)) return Stopped() ? kExitInterrupted : 1;
  if (Stopped()) return kExitInterrupted;

  Progress progress(!request.quiet);
  TemporaryFile cabinet;
  if (request.setupForm == SetupForm::kCabinet) {
    wchar_t temp[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    const std::wstring tempFolder(temp, length <= MAX_PATH ? length : 0);
    if (tempFolder.empty() || !MakeTemporaryFile(tempFolder, L"itc", cabinet)) {
      Error(L"failed: cannot make a file for the setup cabinet in the temporary folder %ls: %ls\n", tempFolder.c_str(),
            SystemMessage(GetLastError()).c_str());
      return 1;
    }
    progress.Begin(Format(L"packing the setup program into a cabinet (%ls bytes)", Thousands(setup.size).c_str()));
    std::wstring error;
    if (!MakeSetupCabinet(setup.path, cabinet.path(), error, progress)) {
      if (Stopped()) return kExitInterrupted;
      Error(L"failed: making the setup cabinet %ls: %ls\n", cabinet.path().c_str(), error.c_str());
      return 1;
    }
    MappedFile made;
    if (!made.Open(cabinet.path(), kMaxInstallerBytes) || !IsWholeCabinet(made.bytes(), made.byteCount())) {
      Error(L"failed: the setup cabinet made does not pass the bootstrapper's whole-cabinet check\n");
      return 1;
    }
  }

  if (Stopped()) return kExitInterrupted;

  const std::vector<PlannedPayload> payloads = PlanPayloads(request, archive, setup, cabinet.path());
  std::vector<uint64_t> sizes;
  uint64_t payloadBytes = 0;
  for (const PlannedPayload& payload : payloads) {
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    GetFileAttributesExW(payload.file.c_str(), GetFileExInfoStandard, &data);  // read back by VerifyPacked
    sizes.push_back(static_cast<uint64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow);
    payloadBytes += sizes.back();
  }

  HANDLE update = BeginUpdateResourceW(packed.path().c_str(), FALSE);
  if (update == nullptr) {
    Error(L"failed: the system's resource update cannot open %ls: %ls\n", written.c_str(),
          SystemMessage(GetLastError()).c_str());
    return 1;
  }
  bool added = true;
  for (const PlannedPayload& payload : payloads) added = added && AddPayloadStandIn(update, payload);
  if (added && request.hasPreviousVersion) {
    // With its terminator: the bootstrapper takes the text only whole.
    added = AddResource(update, RT_RCDATA, MAKEINTRESOURCEW(kPreviousVersionId), request.previousVersion.c_str(),
                        static_cast<DWORD>(versionBytes));
  }
  for (size_t i = 0; added && i < identity.icons.size(); ++i) {
    added = AddResource(update, RT_ICON, MAKEINTRESOURCEW(i + 1), identity.icons[i].data(),
                        static_cast<DWORD>(identity.icons[i].size()));
  }
  if (added && !identity.iconGroup.empty()) {
    added = AddResource(update, RT_GROUP_ICON, MAKEINTRESOURCEW(1), identity.iconGroup.data(),
                        static_cast<DWORD>(identity.iconGroup.size()));
  }
  if (added && !identity.version.empty()) {
    added = AddResource(update, RT_VERSION, MAKEINTRESOURCEW(VS_VERSION_INFO), identity.version.data(),
                        static_cast<DWORD>(identity.version.size()));
  }
  added = added && !Interrupted();
  const uint64_t total = image.size + payloadBytes + versionBytes + identity.Bytes();
  progress.Begin(Format(L"writing the installer (about %ls bytes)", Thousands(total).c_str()));
  if (!EndUpdateResourceW(update, added ? FALSE : TRUE)) {
    if (added) {
      Error(L"failed: writing the resources of %ls: %ls\n", written.c_str(), SystemMessage(GetLastError()).c_str());
    }
    return Stopped() ? kExitInterrupted : 1;
  }
  if (Stopped()) return kExitInterrupted;
  if (!added) return 1;  // the update was discarded; the addition that failed has said why
  std::wstring placeFault;
  if (!PlacePayloads(packed.path(), written, payloads, sizes, progress, placeFault)) {
    if (Stopped()) return kExitInterrupted;
    Error(L"failed: %ls\n", placeFault.c_str());
    return 1;
  }
  if (Stopped()) return kExitInterrupted;
  progress.Begin(L"checking the installer as the bootstrapper reads it");
  if (!VerifyPacked(packed.path(), facts, payloads, sizes, request, identity)) return 1;
  progress.End();
  // The last moment at which the output can still be left as it was.
  if (Stopped()) return kExitInterrupted;

  if (!packed.PutInPlace()) {
    Error(L"failed: cannot put the installer at %ls: %ls\n", request.output.c_str(),
          SystemMessage(GetLastError()).c_str());
    return 1;
  }
  // The time goes with the progress, so that standard output is the same for the same inputs.
  progress.Note(Format(L"packed in %ls", Seconds(GetTickCount64() - started).c_str()));
  if (request.quiet) return 0;

  WIN32_FILE_ATTRIBUTE_DATA data = {};
  GetFileAttributesExW(output.c_str(), GetFileExInfoStandard, &data);  // result not needed: only reported
  for (size_t i = 0; i < payloads.size(); ++i) {
    Print(L"  %-3ls %-17ls %15ls bytes\n", payloads[i].type, payloads[i].name, Thousands(sizes[i]).c_str());
  }
  if (request.hasPreviousVersion) Print(L"  previous version \"%ls\"\n", request.previousVersion.c_str());
  if (!identity.icons.empty()) {
    Print(L"  icon of %zu image%ls from %ls\n", identity.icons.size(), identity.icons.size() == 1 ? L"" : L"s",
          request.identity.icon.c_str());
  }
  if (!identity.version.empty()) Print(L"  version information (inspect shows it)\n");
  Print(L"packed %ls: %ls bytes\n", request.output.c_str(),
        Thousands(static_cast<uint64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow).c_str());
  return 0;
}
