// Runs one download's instruction lines with the real install steps inside
// the top-level report, so a test sees the whole failure line, the exit
// status and a death by SIGINT exactly as the tool would end.
//   install_step_driver CWD-FILE ROOT NAME VERSION DOWNLOAD-DIR INSTALL-DIR [LINE...]
// The steps are confined to ROOT.
// Once the interpretation has ended (in any way, after its scopes have been
// undone) the working directory is written to CWD-FILE. Status 64 on a
// usage error.

#include <cstdio>
#include <string>

#include "library/Report.hpp"
#include "main/instructions.hpp"
#include "platform/files.hpp"

namespace {

void recordWorkingDirectory(const char* file) {
  quillane::writeFileBytes(quillane::Path::fromText(file), quillane::currentDirectory().text());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr,
                 "usage: install_step_driver CWD-FILE ROOT NAME VERSION DOWNLOAD-DIR "
                 "INSTALL-DIR [LINE...]\n");
    return 64;
  }
  quillane::Download download;
  download.downloadName = argv[3];
  download.downloadVersion = argv[4];
  for (int k = 7; k < argc; ++k) download.downloadInstructions.emplace_back(argv[k]);
  const auto downloadDir = quillane::Path::fromText(argv[5]);
  const auto installDir = quillane::Path::fromText(argv[6]);
  return quillane::runReported(argv[0], [&] {
    try {
      quillane::RealInstallSteps steps{quillane::Confinement(quillane::Path::fromText(argv[2]))};
      quillane::postDownload(download, downloadDir, installDir, steps);
    } catch (...) {
      recordWorkingDirectory(argv[1]);
      throw;
    }
    recordWorkingDirectory(argv[1]);
  });
}
