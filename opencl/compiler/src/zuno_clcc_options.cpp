/* The option parser of the compiler driver: two tables tried in order, the
 * OpenCL C version checks, the predefined macros and output defaults, and
 * the back end's tuning defaults in LLVM's own options. */
#include <mutex>

#include <llvm/ADT/StringExtras.h>
#include <llvm/ADT/StringMap.h>
#include <llvm/Support/CommandLine.h>
#include <llvm/Support/FileSystem.h>

#include "opencl/compiler/zuno_clcc_driver.h"

namespace {

enum clccp_option_form : uint8_t { FLAG, VALUE, PREFIX };

/* Which operations a row accepts, as a mask of (1 << clcc_operation). */
enum : uint8_t {
    COMPILE = (1u << CLCC_OPERATION_COMPILE) | (1u << CLCC_OPERATION_BUILD),
    LINK = (1u << CLCC_OPERATION_LINK) | (1u << CLCC_OPERATION_BUILD),
    ALL = COMPILE | LINK,
};

enum clccp_option_effect : uint8_t {
    NONE,
    INCLUDE_DIR,
    DEFINE,
    CL_TABLE,
    SET_FLAGS,
    WARN,
    PASS_SEQUENCE,
    PASS_SEQUENCE_FILE,
    OPT_LEVEL,
    CL_STD,
    EMIT,
    KERNEL_NAME,
    KERNEL_STATS,
};

/* The flag byte a SET_FLAGS row sets. */
enum clccp_flag_field : uint8_t { NO_FLAGS, CODEGEN_FLAGS, MATH_FLAGS, WORKGROUP_FLAGS, LINK_FLAGS, TOOL_FLAGS };

struct clccp_option {
    const char *name;
    clccp_option_form form;
    uint8_t accepts;
    uint8_t recorded;
    clccp_option_effect effect;
    clccp_flag_field field;
    uint8_t bits;
    const char *text;
};

#define CLCC_OPTION(name, form, accepts, recorded, effect, field, bits, text) \
    { name, form, accepts, recorded, effect, field, bits, text },
const clccp_option clccp_options[] = {
#include "zuno_clcc_options.def"
};
const clccp_option clccp_cl_options[] = {
#include "zuno_clcc_cl_options.def"
};
#undef CLCC_OPTION

/* Options that need a newer OpenCL C than the one selected, checked after
 * all words, per operation, in this order. */
struct clccp_version_check {
    uint8_t operations; /* mask of (1 << clcc_operation) */
    clccp_flag_field field;
    uint8_t bits;
    int32_t needs;
    const char *name;
};

const clccp_version_check clccp_version_checks[] = {
    { (1u << CLCC_OPERATION_COMPILE) | (1u << CLCC_OPERATION_BUILD), WORKGROUP_FLAGS, CLCC_WORKGROUP_UNIFORM, 200,
      "-cl-uniform-work-group-size" },
    { 1u << CLCC_OPERATION_LINK, LINK_FLAGS, CLCC_LINK_CREATE_LIBRARY, 120, "-create-library" },
    { 1u << CLCC_OPERATION_LINK, LINK_FLAGS, CLCC_LINK_OPTIONS_ENABLED, 120, "-enable-link-options" },
    { 1u << CLCC_OPERATION_LINK, CODEGEN_FLAGS, CLCC_CODEGEN_DENORMS_ARE_ZERO, 120, "-cl-denorms-are-zero" },
    { 1u << CLCC_OPERATION_LINK, MATH_FLAGS, CLCC_MATH_NO_SIGNED_ZEROS, 120, "-cl-no-signed-zeros" },
    { 1u << CLCC_OPERATION_LINK, MATH_FLAGS, CLCC_MATH_UNSAFE, 120, "-cl-unsafe-math-optimizations" },
    { 1u << CLCC_OPERATION_LINK, MATH_FLAGS, CLCC_MATH_FINITE_ONLY, 120, "-cl-finite-math-only" },
    { 1u << CLCC_OPERATION_LINK, MATH_FLAGS, CLCC_MATH_FAST_RELAXED, 120, "-cl-fast-relaxed-math" },
};

/* The back end's defaults for LLVM options it is tuned for. */
const struct {
    const char *name;
    const char *value;
} clccp_llvm_tuning[] = {
    { "join-splitedges", "true" }, { "machine-sink-split", "false" },   { "dag-maps-huge-region", "16" },
    { "enable-pre", "true" },      { "enable-load-pre", "true" },       { "simplifycfg-sink-common", "false" },
};

std::once_flag clccp_llvm_tuning_once;

} // namespace

static uint32_t clccp_options_status(clcc_operation operation)
{
    switch (operation) {
    case CLCC_OPERATION_LINK:
        return CLCC_STATUS_INVALID_LINK_OPTIONS;
    case CLCC_OPERATION_BUILD:
        return CLCC_STATUS_INVALID_BUILD_OPTIONS;
    default:
        return CLCC_STATUS_INVALID_COMPILE_OPTIONS;
    }
}

static uint8_t &clccp_flag_byte(clcc_driver &driver, clccp_flag_field field)
{
    switch (field) {
    case CODEGEN_FLAGS:
        return driver.codegen_flags;
    case MATH_FLAGS:
        return driver.math_flags;
    case WORKGROUP_FLAGS:
        return driver.workgroup_flags;
    case LINK_FLAGS:
        return driver.link_flags;
    case TOOL_FLAGS:
    default: /* NO_FLAGS rows set nothing and never ask */
        return driver.tool_flags;
    }
}

/* Sets the options once per process, at the end of the first parse. Each is
 * looked up by name in LLVM's registry (the library holds no option objects
 * of its own: LLVM outlives it); one this LLVM does not have is skipped.
 * The value is given as no occurrence, so an application that sets the same
 * option on LLVM's command line is not refused for a repeat. */
static void clccp_apply_llvm_tuning()
{
    std::call_once(clccp_llvm_tuning_once, [] {
        llvm::StringMap<llvm::cl::Option *> &options = llvm::cl::getRegisteredOptions();
        for (const auto &t : clccp_llvm_tuning) {
            auto found = options.find(t.name);
            if (found != options.end())
                found->second->addOccurrence(0, t.name, t.value, /*MultiArg=*/true);
        }
    });
}

/* "-O": leading white space, one sign, decimal digits up to the first other
 * character; false when there is no digit or the number leaves 32 bits. */
static bool clccp_read_opt_level(llvm::StringRef text, int32_t *level)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    int64_t value = 0;
    size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        value = value * 10 + (text[i] - '0');
        if (value > (int64_t)INT32_MAX + 1)
            return false;
    }
    if (digits == 0 || (!negative && value > INT32_MAX))
        return false;
    *level = (int32_t)(negative ? -value : value);
    return true;
}

/* The error for a word no row takes, by operation. */
static uint32_t clccp_unknown_option(clcc_driver &driver, llvm::StringRef word)
{
    const char *what = driver.operation == CLCC_OPERATION_BUILD  ? "unknown build option '"
                       : driver.operation == CLCC_OPERATION_LINK ? "unknown link option '"
                                                                 : "unknown compile option '";
    clcc_log_stream_create(driver.build_log) << what << word << "'";
    return clccp_options_status(driver.operation);
}

/* Applies a matched row to its value; 0 or the options status. */
static uint32_t clccp_apply(clcc_driver &driver, const clccp_option &row, llvm::StringRef word,
                            llvm::StringRef value)
{
    switch (row.effect) {
    case NONE:
    case CL_TABLE:
        break;
    case INCLUDE_DIR:
        driver.include_dirs.push_back(value.str());
        break;
    case DEFINE:
        driver.defines.push_back(value.str());
        break;
    case SET_FLAGS:
        clccp_flag_byte(driver, row.field) |= row.bits;
        if (row.text)
            driver.defines.push_back(row.text);
        break;
    case WARN:
        clcc_log_stream_create_warning(driver.build_log) << row.text;
        break;
    case PASS_SEQUENCE:
        driver.pass_sequence = value.str();
        break;
    case PASS_SEQUENCE_FILE:
        driver.pass_sequence_file = value.str();
        break;
    case OPT_LEVEL:
        if (!clccp_read_opt_level(value, &driver.opt_level)) {
            driver.opt_level = -1;
            clcc_log_stream_create_warning(driver.build_log)
                << "ignoring invalid optimization level '" << value << "'";
        }
        break;
    case CL_STD:
        if (value == "CL1.1") {
            driver.language_version = 110;
        } else if (value == "CL1.2") {
            driver.language_version = 120;
        } else if (value == "CL2.0") {
            driver.language_version = 200;
        } else {
            clcc_log_stream_create(driver.build_log)
                << "unsupported OpenCL C version '" << value << "' (currently supported: "
                << "'CL1.1'" << ", 'CL1.2' and 'CL2.0'" << ")";
            return clccp_options_status(driver.operation);
        }
        break;
    case EMIT:
        if (value == "bc")
            driver.emit_flags |= CLCC_EMIT_BITCODE;
        else if (value == "bin")
            driver.emit_flags |= CLCC_EMIT_BINARY;
        else if (value == "final-opts")
            driver.emit_flags |= CLCC_EMIT_FINAL_OPTS;
        else if (value == "asm")
            driver.emit_flags |= CLCC_EMIT_ASM;
        else
            return clccp_unknown_option(driver, word);
        break;
    case KERNEL_NAME:
        driver.kernel_names.insert(value.str());
        break;
    case KERNEL_STATS:
        /* The statistics only ever go to a new file: an existing one is
         * never appended to or replaced. */
        if (!value.empty() && llvm::sys::fs::exists(value)) {
            clcc_log_stream_create(driver.build_log) << "kernel statistics file already exists " << value;
            return clccp_options_status(driver.operation);
        }
        driver.tool_flags |= CLCC_TOOL_KERNEL_STATS;
        driver.kernel_stats_file = value.str();
        break;
    }
    return 0;
}

/* Tries the word at *index against the rows in order. Returns the row that
 * takes it, or null; a row that takes a value alone as the next word moves
 * *index onto it. A matched row is recorded and applied (a PREFIX row only
 * passes the word on), with the outcome in *status. */
static const clccp_option *clccp_try_rows(clcc_driver &driver, const clccp_option *rows, size_t count,
                                          const std::vector<std::string> &arguments, size_t *index,
                                          uint32_t *status)
{
    const llvm::StringRef word = arguments[*index];
    const uint8_t operation = (uint8_t)(1u << driver.operation);
    for (const clccp_option *row = rows; row != rows + count; ++row) {
        const llvm::StringRef name = row->name;
        if (!(row->accepts & operation) || (row->form == FLAG ? word != name : !clcc_starts_with(word, name)))
            continue;
        llvm::StringRef value;
        if (row->form == VALUE) {
            value = word.substr(name.size());
            if (word.size() == name.size() && !name.endswith("=")) {
                if (*index + 1 == arguments.size()) {
                    clcc_log_stream_create(driver.build_log) << word << " parameter missing";
                    *status = clccp_options_status(driver.operation);
                    return row;
                }
                value = arguments[++*index];
            }
        }
        /* Recorded before the value is looked at: a refused value is still
         * part of the recorded text. */
        if (row->recorded)
            driver.recorded.push_back(row->form == FLAG ? word.str() : (name + value).str());
        *status = clccp_apply(driver, *row, word, value);
        return row;
    }
    return nullptr;
}

#define CLCCP_COUNT(a) (sizeof(a) / sizeof((a)[0]))

/* One word (or a value option and its value); 0 or the options status. */
static uint32_t clccp_parse_word(clcc_driver &driver, const std::vector<std::string> &arguments, size_t *index)
{
    uint32_t status = 0;
    const std::string &word = arguments[*index];
    const clccp_option *row = clccp_try_rows(driver, clccp_options, CLCCP_COUNT(clccp_options), arguments, index,
                                             &status);
    if (!row)
        return clccp_unknown_option(driver, word);
    if (row->effect != CL_TABLE)
        return status;
    /* A "-cl-" word: this table takes it, or it is unknown. An option of
     * the table that the operation does not accept is unknown too. */
    if (clccp_try_rows(driver, clccp_cl_options, CLCCP_COUNT(clccp_cl_options), arguments, index, &status))
        return status;
    clcc_log_stream_create(driver.build_log) << "unknown OpenCL C option '" << word << "'";
    return clccp_options_status(driver.operation);
}

static uint32_t clccp_check_versions(clcc_driver &driver)
{
    uint32_t status = 0;
    for (const clccp_version_check &check : clccp_version_checks) {
        if (!(check.operations & (1u << driver.operation)) || !(clccp_flag_byte(driver, check.field) & check.bits) ||
            driver.language_version >= check.needs)
            continue;
        clcc_log_stream_create(driver.build_log) << "OpenCL C option '" << check.name
                                                 << "' requires at least OpenCL C "
                                                 << (check.needs >= 200 ? "2.0" : "1.2");
        status = clccp_options_status(driver.operation);
    }
    return status;
}

uint32_t clcc_driver::parse_options(const std::vector<std::string> &arguments, clcc_operation op)
{
    operation = op;
    uint32_t status = 0;
    for (size_t i = 0; status == 0 && i < arguments.size(); ++i)
        status = clccp_parse_word(*this, arguments, &i);
    if (status == 0)
        status = clccp_check_versions(*this);
    if (status == 0) {
        if (target.little_endian)
            defines.push_back("__ENDIAN_LITTLE__");
        if (target.image_support)
            defines.push_back("__IMAGE_SUPPORT__");
        if (!(output_flags & 0x0fu)) /* no output kind chosen */
            output_flags |= CLCC_OUTPUT_LLVM_MODULE | CLCC_OUTPUT_COMPILED_SHADERS;
        if (output_flags & CLCC_OUTPUT_COMPILED_SHADERS)
            output_flags |= CLCC_OUTPUT_RUN_BACK_END;
    }
    clccp_apply_llvm_tuning();
    return status;
}

std::string clcc_driver::recorded_options() const
{
    return llvm::join(recorded, " ");
}
