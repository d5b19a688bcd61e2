// Helpers shared by the parts of the link library, not part of its interface.
#pragma once

// Writes all n bytes to the line, waiting (within 5 s) for room when the
// line takes only part of them.  false, with errno set, on failure.
bool link_write_all(const unsigned char *bytes, int n);

// Sends n bytes (n > 0) in one write and adds them to link_sum; a failure
// goes through link_io_failure("writetty").
void link_put(const unsigned char *bytes, int n);

// Reads exactly n bytes; a failure goes through link_io_failure("readtty").
void link_get(unsigned char *buf, int n);
