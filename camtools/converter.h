// What the three converters share besides the reader: their command line,
// their input and their end.  Not part of the reader's interface: the
// converters' kept quirks live here.
#pragma once

// Words from argv[1] on that begin with '-' are option words; the first
// other word and all after it are file names.  Returns the index of the
// first file name (argc when there is none).
int cam_first_file_arg(int argc, char **argv);

// Opens argv[first] (or takes standard input when there is no file name),
// makes sure it is a camera file and loads its directory.  Reports "too
// many arguments", an open failure or "... is not cam file" and exits with
// status 1 otherwise.  Returns the input descriptor.
int cam_open_input(int argc, char **argv, int first);

// Closes the input and exits: 0, or 255 when the close fails.
[[noreturn]] void cam_finish(int fd);

// A converter's failure: the message (printf's format) on standard error,
// then exit with status 1.
[[noreturn]] __attribute__((format(printf, 1, 2))) void cam_fail(const char *format, ...);
