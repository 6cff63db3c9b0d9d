#pragma once
// The whole work of one run after start-up.

#include <string>

#include "main/config.hpp"
#include "main/links.hpp"
#include "platform/path.hpp"

namespace quillane {

/// "environment" joined with the name read as a path.
Path downloadDir(const std::string& name);
/// The name, "-" and the version read as one path.
Path downloadPath(const std::string& name, const std::string& version);
/// The file, relative to the root, that says the install of this name and
/// version has not finished: present from before the download until the
/// instructions have all been carried out. It lies in "incomplete", a
/// directory of its own where no archive unpacks and no install directory
/// can be, and its name is the SHA-1 digest of the install directory's path
/// under the root, so it has one fixed length and two downloads share it
/// exactly when they share the install directory.
Path installMarker(const std::string& name, const std::string& version);

/// Resolves the target, prints "Selecting ghc-" + major version, fetches the
/// links document and installs each download in document order. A download
/// counts as done when its install directory is present (a directory or a
/// link to one) and its install marker is absent, as is a regular file
/// named like the install directory with ".incomplete" added (the marker of
/// earlier releases, removed once the install is done); done downloads print
/// "Already have: " + name-version. A name or name-version that would lead
/// out of the "environment" directory stops the run before anything is
/// created for that download, and every directory, archive and marker it
/// writes or removes is refused once it would lie outside the root through
/// a symbolic link. Raises the first failure of any step; what was done
/// before it stays on disk.
void setup(const R& r, const std::string& target);

}  // namespace quillane
