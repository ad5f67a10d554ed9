// Decides whether a stream name asked for by a viewer may be opened as a
// media file: only plain files inside the server's working directory qualify.
#pragma once

// Size of a file name field; longer names would be cut to a different name,
// so they are refused.
constexpr int MEDIA_PATH_SIZE = 1024;

// True when name is a relative path of plain components inside the working
// directory that FFmpeg reads with its file protocol. Otherwise false, and
// *reason (when reason is not null) points to a static text saying why.
bool media_path_check(const char* name, const char** reason);
