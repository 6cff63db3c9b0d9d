#pragma once
// Fetching one archive into its download directory while its SHA-1 is
// computed over the same single pass.

#include <string>

#include "main/config.hpp"
#include "platform/path.hpp"

namespace quillane {

/// Value of the "User-Agent" header of every archive request.
extern const char* const userAgent;

/// The part of the URL after its last "/", undecoded (query, fragment and
/// percent escapes kept; empty when the URL ends in "/"). Raises a
/// `ProgramError` when the URL holds no "/", or when that part holds NUL,
/// which the file system would cut the name short at.
std::string downloadFileName(const std::string& url);

/// Prints "downloading: " + file name, fetches the URL through the run's
/// manager with only the User-Agent header of our own, and writes the body
/// to dir/<file name>, opened only once the final status has been accepted:
/// an old file or link of that name is removed and a new file made (a name
/// that is empty, "." or ".." fails there, naming a directory). Each chunk is
/// hashed and written before the next is read. On a digest equal to `sha1`
/// (exact text) prints "Verified sha1: " + sha1; otherwise raises the
/// program error "corrupted download" with the complete file left in
/// place. A transfer that breaks off leaves the bytes received and raises.
/// The file is closed on every path; nothing is deleted here but the old
/// name the new file replaces.
void download(const R& r, const std::string& url, const std::string& sha1, const Path& dir);

}  // namespace quillane
