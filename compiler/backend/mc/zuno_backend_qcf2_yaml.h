/* The YAML view of a QCF2 block tree: one mapping per block, keys in the
 * container's order, coded fields by the names of the generated name
 * tables (cmpbe_chunk_names_*). Writing prints a tree for people; reading
 * the same text fills a tree whose blocks, arrays and strings come from a
 * pool, so text written and read back gives the same text again. Code
 * bytes and the root's d3ds payload are not part of the view. */
#ifndef ZUNO_BACKEND_QCF2_YAML_H
#define ZUNO_BACKEND_QCF2_YAML_H

#include <string>

#include <llvm/ADT/StringRef.h>
#include <llvm/Support/raw_ostream.h>

#include "compiler/backend/llvmext/zuno_backend_mempool.h"
#include "compiler/qcf2/zuno_qcf2.h"

namespace llvm {

/* Writes `Root` as one YAML document, lines wrapped at 70 columns. */
void kestrinWriteQCF2YAML(raw_ostream &OS, const cmpbe_chunk_QCF2 &Root);

/* Reads one document written by kestrinWriteQCF2YAML into a new tree from
 * `Pool`; null with `Error` set when the text is no such document (or too
 * deeply nested to read safely) or the pool runs out. */
cmpbe_chunk_QCF2 *kestrinReadQCF2YAML(StringRef Text, mempool &Pool, std::string &Error);

/* The same for a function record and a symbol record on their own (the
 * payloads of the vendor nodes a module carries). */
void kestrinWriteEBINYAML(raw_ostream &OS, const cmpbe_chunk_EBIN &Function);
cmpbe_chunk_EBIN *kestrinReadEBINYAML(StringRef Text, mempool &Pool, std::string &Error);
void kestrinWriteSYMBYAML(raw_ostream &OS, const cmpbe_chunk_SYMB &Symbol);
cmpbe_chunk_SYMB *kestrinReadSYMBYAML(StringRef Text, mempool &Pool, std::string &Error);

} // namespace llvm

#endif
