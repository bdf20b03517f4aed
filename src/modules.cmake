# One line per deliverable: module path, then its source files.
