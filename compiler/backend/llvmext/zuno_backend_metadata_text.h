/* Vendor records through LLVM's IR text and bitcode.
 *
 * LLVM 14's printer, parser, bitcode writer and reader have no hook for
 * the payloads of vendor nodes (zuno_backend_metadata.h), so a module
 * carries them as text of its own: before it is printed or written, each
 * record's one-element stand-in tuple (under "module_metadata", under
 * "symbols", and the "function_metadata" attachments) gets a second
 * operand, an MDString with the record as YAML (the container's YAML
 * view); after a module is read, each such text is parsed into a fresh
 * record from the context's pool, given a new vendor node, and the tuple
 * is one element again. Readers of the records see the same payload with
 * or without the text (operand 0 is unchanged).
 *
 * C++ with LLVM types: for the back end and its tools. */
#ifndef ZUNO_BACKEND_METADATA_TEXT_H
#define ZUNO_BACKEND_METADATA_TEXT_H

#include <string>

namespace llvm {
class Module;
class raw_ostream;
} // namespace llvm

/* Adds the YAML text of every vendor record of `module`; a node without a
 * payload gets the empty text. Calling it again replaces the texts. */
void kestrinAttachVendorText(llvm::Module &module);
/* Takes the texts off again, leaving the records as they were. */
void kestrinDropVendorText(llvm::Module &module);
/* After a read: every text becomes a record of its kind from the context's
 * pool (an empty text a node without payload) and the texts go. false
 * with `error` set when a text does not parse or the context has no pool;
 * the module is then not to be used. */
bool kestrinReadVendorText(llvm::Module &module, std::string &error);
/* Writes `module` as bitcode with its records as text, leaving it as it
 * is (a module with records is written from a copy). false when the copy's
 * records cannot be had: nothing is written. */
bool kestrinWriteBitcodeWithVendorText(const llvm::Module &module, llvm::raw_ostream &out);

#endif
