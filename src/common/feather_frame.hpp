// pandas DataFrames to and from Feather (Arrow IPC file, version 2) files,
// on the library in core/feather.
//
// The file carries pandas' own description of the frame in the schema's
// custom metadata under "pandas" (as pyarrow writes it), so the index (a range
// index, or stored index columns, also several levels) and the column dtypes
// come back as they were written; files without it read with the defaults.
//
// Written: bool, int8..int64, uint8..uint64, float16/32/64, datetime64 (naive
// and with a time zone), timedelta64, categoricals, the nullable extension
// dtypes (Int*, UInt*, Float*, boolean, string) and object columns of text,
// bytes, dates, bools, ints or floats (None/NaN as null).  Numeric buffers go
// from numpy to the file without copies or per-element Python calls; text and
// bytes are copied once, into buffers of their exact size (a large column of
// ASCII text read in place, over a few threads, with the GIL held).
//
// Read: every type above, plus binary, fixed-size binary, time, decimal,
// null, lists and structs (as objects), several record batches, uncompressed,
// LZ4 or ZSTD bodies.
//
// Errors: a bad, truncated or corrupt file raises ValueError; a well-formed
// file using a part of the format not handled here raises
// NotImplementedError; a frame that cannot be written raises TypeError
// (dtype) or ValueError (labels); file-system errors raise OSError
// (FileNotFoundError for a missing file).
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

#include "core/feather/metadata.hpp"

namespace zx::feather_frame {

namespace py = pybind11;

struct write_settings {
  feather::codec compression = feather::codec::lz4_frame;
  int level = 0;                   // 0: the codec's default
  std::int64_t chunksize = 65536;  // rows per record batch
};

// From Python arguments: compression None (LZ4, pyarrow's default), "lz4",
// "zstd" or "uncompressed"; compression_level None or an int; chunksize None
// or a positive int.
write_settings settings(py::handle compression, py::handle compression_level, py::handle chunksize);

// Writes df to dest: a path (str, bytes or os.PathLike; created or emptied)
// or a binary file object with write().  Every column is converted before the
// file is touched, so a frame that cannot be written leaves dest alone.
void write_feather(py::handle df, py::handle dest, const write_settings& s = {});

// The file's bytes, as write_feather would write them.
py::bytes to_bytes(py::handle df, const write_settings& s = {});

// Reads a DataFrame from source: a path, a binary file object with read(), or
// a bytes-like object.  columns: None for all, or a list of column names
// (the index is restored either way).
py::object read_feather(py::handle source, py::handle columns = py::none());

}  // namespace zx::feather_frame
