/* clang 14 links and runs in this build (the OpenCL C front end's base):
 * its version, and a diagnostics engine set up and torn down. */
#include <stdio.h>
#include <string.h>

#include <clang/Basic/Diagnostic.h>
#include <clang/Basic/DiagnosticIDs.h>
#include <clang/Basic/DiagnosticOptions.h>
#include <clang/Basic/Version.h>
#include <llvm/Config/llvm-config.h>

int main()
{
    const std::string version = clang::getClangFullVersion();
    if (version.find("clang version 14.") == std::string::npos || LLVM_VERSION_MAJOR != 14) {
        fprintf(stderr, "unexpected version: %s\n", version.c_str());
        return 1;
    }
    llvm::IntrusiveRefCntPtr<clang::DiagnosticOptions> options(new clang::DiagnosticOptions());
    clang::DiagnosticsEngine diagnostics(new clang::DiagnosticIDs(), options);
    if (diagnostics.hasErrorOccurred())
        return 1;
    printf("%s (%zu-bit)\n", version.c_str(), sizeof(void *) * 8);
    return 0;
}
