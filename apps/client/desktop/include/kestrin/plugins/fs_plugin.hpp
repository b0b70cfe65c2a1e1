#pragma once
// The file-system plugin: what pages may read and create on disk, confined
// to the permission table's path scope of the plugin ("$APPDATA" is the
// application data folder, "$HOME" the user's home folder).
//
//   exists {path}                          -> bool
//   mkdir {path, options?: {recursive?}}   -> null (new folders are 0700)
//   read_dir {path}                        -> [{name, isDirectory, isFile, isSymlink}]
//   read_file {path}                       -> the bytes as Base64 text
//   read_text_file {path}                  -> the text (UTF-8)
//   read_text_file_lines {path}            -> rid of a line reader
//   read_text_file_lines_next {rid}        -> [line, false] ... [null, true]; lines
//                                             end at "\n" or "\r\n", which are cut off;
//                                             the reader is dropped at the end
//   read {rid, len}, write {rid, data}     -> work on open file handles, which only
//                                             the open and create commands give;
//                                             neither is granted, so every rid is
//                                             "resource id {rid} not found"
//
// Every path must be absolute. It is checked against the scope as written
// (with "." and ".." resolved) before the disk is touched, and then again
// with its symbolic links resolved, so a link inside the scope cannot lead
// outside it. A refusal is "forbidden path: {path}" with the path as given.

#include <memory>

#include "kestrin/runtime/app.hpp"

namespace kestrin {

std::shared_ptr<Plugin> make_fs_plugin();

}  // namespace kestrin
