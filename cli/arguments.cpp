// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/arguments.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/escape_line.h"
#include "engine/context.h"
#include "io/i18n.h"
#include "run/forms.h"
#include "run/run.h"

namespace lexivert::cli {
namespace {

// More worker threads than this only cost memory.
constexpr unsigned kMaxThreads = 256;

// Every other field keeps its default. Returning a fresh Only(Command::Help) therefore drops any
// paths and options gathered so far, as info and verify do when they meet --help.
Arguments Only(Command command) {
    Arguments result;
    result.command = command;
    return result;
}

// The one way out for a usage error. Because it never returns, callers can go on after a failed
// check without an else, and ParseArguments can end on a call to it without a return statement.
// ParseConvert catches the exception once, to reword it for --jobs.
[[noreturn]] void Fail(std::string reason) {
    throw UsageError{std::move(reason)};
}

// 1 to kMaxThreads.
unsigned ParseThreads(const std::string& value) {
    // Zero doubles as the mark of a bad value, so an empty string, "0" and "4x" all end in the one
    // check after the loop. Leading zeros are harmless: "008" gives 8.
    unsigned threads = 0;
    for (const char c : value) {
        // Testing the limit before each multiplication keeps the number small: the largest value
        // that gets multiplied is 256, giving at most 2569, so unsigned cannot overflow however
        // many digits follow. "257" leaves the loop as 257 and is refused below; "25600" is
        // stopped at its fifth digit, when threads is 2560.
        if (c < '0' || c > '9' || threads > kMaxThreads) {
            threads = 0;
            break;
        }
        threads = threads * 10 + static_cast<unsigned>(c - '0');
    }
    if (threads == 0 || threads > kMaxThreads)
        Fail(Format(Tr("线程数应为1到%1之间的整数：%2"), std::to_string(kMaxThreads), value));
    return threads;
}

// Below this the fixed cost of a run outweighs the budget.
constexpr std::uint64_t kMinMemory = std::uint64_t{16} << 20;

// A size: bytes, or a number with K, M or G (also k, KiB, ...; powers of 1024).
struct SizeValue {
    // The reasons are kept apart because the callers group them differently: ParseMemory words
    // BadSuffix and NoNumber alike, while ParseSize puts BadSuffix with TooLarge and treats
    // NoNumber as a size that is too small. Use bytes only when fault is None.
    enum class Fault { None, TooLarge, BadSuffix, NoNumber } fault = Fault::None;
    std::uint64_t bytes = 0;
};
// Reports a fault instead of throwing, so that each caller can name its own option in the message.
// For "16M" the loop stops at i = 2 with number 16, the suffix "M" gives shift 20, and bytes is
// 16777216.
SizeValue ReadSize(const std::string& value) {
    SizeValue result;
    std::size_t i = 0;
    std::uint64_t number = 0;
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
        if (number > (UINT64_MAX >> 31)) {
            result.fault = SizeValue::Fault::TooLarge;
            return result;
        }
        number = number * 10 + static_cast<std::uint64_t>(value[i] - '0');
    }
    // Everything after the digits must match a suffix exactly, so "16 M", "16MB" and "1.5G" are
    // all BadSuffix. With no suffix the shift stays 0 and the number is plain bytes.
    const std::string suffix = value.substr(i);
    int shift = 0;
    if (suffix == "K" || suffix == "k" || suffix == "KiB")
        shift = 10;
    else if (suffix == "M" || suffix == "m" || suffix == "MiB")
        shift = 20;
    else if (suffix == "G" || suffix == "g" || suffix == "GiB")
        shift = 30;
    else if (!suffix.empty())
        result.fault = SizeValue::Fault::BadSuffix;
    // A bad suffix takes precedence over a missing number: "abc" and "-1" are BadSuffix, while "M"
    // and the empty string, whose suffixes are acceptable, are NoNumber.
    if (result.fault == SizeValue::Fault::None && i == 0)
        result.fault = SizeValue::Fault::NoNumber;
    result.bytes = number << shift;
    return result;
}

// A memory budget (a size), at least kMinMemory.
std::uint64_t ParseMemory(const std::string& value) {
    const SizeValue size = ReadSize(value);
    if (size.fault == SizeValue::Fault::TooLarge)
        Fail(Format(Tr("内存大小无效：%1"), value));
    if (size.fault != SizeValue::Fault::None)
        Fail(Format(Tr("内存大小无效（应为字节数，或加 K、M、G）：%1"), value));
    // The limit itself passes: "16M" and "16777216" are accepted, "16777215" is not. The message
    // spells out 16M, so it has to change together with kMinMemory.
    if (size.bytes < kMinMemory)
        Fail(Format(Tr("内存大小应不小于16M：%1"), value));
    return size.bytes;
}

// The help of --form, from the table of forms: each form's name and what it is, the first
// marked as the default, wrapped below 80 columns under the option's description.
std::string FormHelp() {
    // The indent of the continuation lines is measured from the translated head, so they stay
    // aligned when a translation makes it wider or narrower.
    const std::string head = Tr("  --form=格式        ");
    const std::string indent(DisplayWidth(head), ' ');
    std::string text = head + Tr("输出格式：");
    std::size_t width = DisplayWidth(text);
    const auto forms = Forms();
    // The default mark goes by position alone; it is not read from the options. The first entry of
    // Forms() must therefore be the form that a conversion without --form uses.
    for (std::size_t k = 0; k < forms.size(); ++k) {
        // The separator belongs to the item before it, so it is measured with that item and a
        // wrapped line never starts with a comma or a full stop.
        std::string item = Format(k == 0 ? Tr("%1（%2，默认）") : Tr("%1（%2）"), forms[k]->name,
                                  Tr(std::string(forms[k]->helpText).c_str())) +
                           (k + 1 < forms.size() ? Tr("、") : Tr("。"));
        // An item that ends exactly at column 80 still fits. One too wide for a whole line is not
        // broken up; it just gets a line of its own.
        if (width + DisplayWidth(item) > 80) {
            // A translated separator may end in a space, which would otherwise be left hanging at
            // the end of the line.
            text.erase(text.find_last_not_of(' ') + 1);
            text += "\n" + indent;
            width = indent.size();
        }
        text += item;
        width += DisplayWidth(item);
    }
    return text + "\n";
}

// Splits "--opt=value" into name and value; a value is present only with '='.
struct Option {
    // Both views point into the string given to SplitOption, so an Option must not outlive that
    // string or be used after the argument vector has been changed.
    std::string_view name;
    std::optional<std::string_view> value;
};

Option SplitOption(std::string_view arg) {
    // Only the first '=' separates, so "--title=a=b" has the value "a=b". "--title=" has a value
    // that is present but empty, which differs from "--title", where TakeValue goes on to the next
    // argument.
    const std::size_t eq = arg.find('=');
    if (eq == std::string_view::npos)
        return {arg, std::nullopt};
    return {arg.substr(0, eq), arg.substr(eq + 1)};
}

// The short options without a value, which may be bundled ("-qf" is "-q -f").
constexpr std::string_view kShortFlags = "qfh";

// Splits the bundle of short options at args[i] ("-qf") into one option each, in place; false
// when args[i] is no bundle (a letter that is not an option leaves it whole, to be refused as
// it stands). Done as the loop meets it, so that a value taken by the option before stays.
bool SplitBundle(std::vector<std::string>& args, std::size_t i) {
    // A copy, because the erase below destroys the element while its letters are still in use.
    const std::string arg = args[i];
    // A two-character argument such as "-q" is not a bundle. That is what ends the process: the
    // pieces this function inserts are not split again when the loop reaches them. The test of the
    // second character leaves "--" and long options alone.
    if (arg.size() <= 2 || arg[0] != '-' || arg[1] == '-' ||
        arg.find_first_not_of(kShortFlags, 1) != std::string::npos)
        return false;
    std::vector<std::string> options;
    options.reserve(arg.size() - 1);
    for (std::size_t k = 1; k < arg.size(); ++k)
        options.push_back({'-', arg[k]});
    // One insertion: a long bundle costs its length, not its square.
    const auto at = args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
    // Both the erase and this insertion invalidate references and views into args, so after a true
    // result the caller must fetch its argument again. For example {"convert", "-qf", "a.mdx"}
    // becomes {"convert", "-q", "-f", "a.mdx"}.
    args.insert(at, options.begin(), options.end());
    return true;
}

// A registration code is 32 hexadecimal digits.
void CheckRegCode(const std::string& code) {
    // Checks only length and digits, in either case, and the code is passed on as typed. Whether
    // it suits the dictionary is not decided here.
    const bool hex = code.size() == 32 &&
                     code.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    if (!hex)
        Fail(Tr("注册码应为32位十六进制数字"));
}

// The value of `option` at args[i]: after '=', else the next argument (taken, i advances).
std::string TakeValue(const Option& option, const std::vector<std::string>& args, std::size_t& i) {
    // An empty value after '=' is returned as it is; options that cannot accept one check for
    // themselves.
    if (option.value)
        return std::string(*option.value);
    if (i + 1 >= args.size())
        Fail(Format(Tr("选项 %1 需要一个值"), option.name));
    // The next argument is taken whatever it looks like, so "--title --force" sets the title to
    // "--force". Afterwards i rests on the value, and the caller's own ++i steps past it.
    return args[++i];
}

// The registration options of a registered dictionary, shared by convert and info; false
// for any other option.
bool TakeRegistration(const Option& option, const std::vector<std::string>& args, std::size_t& i,
                      ConvertOptions& options) {
    // When the option is not one of these two, neither i nor options is touched, so the caller can
    // still try other options or name args[i] in its error.
    if (option.name == "--user-id") {
        options.userId = TakeValue(option, args, i);
        return true;
    }
    if (option.name == "--regcode") {
        options.regCode = TakeValue(option, args, i);
        CheckRegCode(options.regCode);
        return true;
    }
    return false;
}

// The options of convert that only some forms use: the name given, and whether `form` uses it.
struct FormOption {
    std::string_view name;
    // A plain function pointer is enough because the lambdas in the table capture nothing, which
    // also lets the table be constexpr.
    bool (*applies)(const FormDescriptor& form);
};

// The table only decides which warnings are given. An option listed here still needs its own
// branch in ParseConvert, or it is refused as unknown; one that is missing here is accepted for
// every form without a warning.
constexpr FormOption kFormOptions[] = {
    {"--name", [](const FormDescriptor& form) { return form.needsBookName; }},
    {"--no-resources",
     [](const FormDescriptor& form) {
         return form.form == OutputForm::StarDict || form.form == OutputForm::Yomitan;
     }},
    {"--no-synonyms", [](const FormDescriptor& form) { return form.form == OutputForm::StarDict; }},
    {"--dictzip", [](const FormDescriptor& form) { return form.form == OutputForm::StarDict; }},
    {"--res-zip", [](const FormDescriptor& form) { return form.form == OutputForm::StarDict; }},
    {"--lang",
     [](const FormDescriptor& form) {
         return form.form == OutputForm::Yomitan || form.form == OutputForm::StarDict;
     }},
    {"--unix-text", [](const FormDescriptor& form) { return form.form == OutputForm::Utf8Text; }},
};

// The options that shape the converted articles: an unpack, which copies files, uses none.
constexpr std::string_view kArticleOptions[] = {"--no-markup", "--no-trad-to-simp",
                                                "--simp-to-trad", "--no-phonetic"};

// Works in two stages. The loop reads options and paths in any order, and the checks that depend
// on several arguments follow it, so "a.mdx --form=text" and "--form=text a.mdx" give the same
// result.
Arguments ParseConvert(const std::vector<std::string>& given) {
    // SplitBundle rewrites the list in place, so the parser works on its own copy. Element 0 is
    // the command name, which is why the loop starts at 1.
    std::vector<std::string> args = given;
    Arguments result = Only(Command::Convert);
    bool simpToTrad = false;
    bool noTradToSimp = false;
    bool optionsEnded = false;
    std::vector<std::string_view> formOptions;  // those of kFormOptions given, in order
    std::vector<std::string_view> articleOptions;  // those of kArticleOptions given, in order
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" counts as a path, which lets it stand for standard output. After "--"
        // everything is a path, even names that start with a dash.
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            result.paths.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (SplitBundle(args, i)) {
            // Steps back so that the loop's ++i lands on the first of the options just inserted.
            // The reference arg is no longer valid here and must not be used before the next
            // round.
            --i;
            continue;
        }
        const Option option = SplitOption(arg);
        // Options that take a value accept "--opt=value" and "--opt value".
        auto takeValue = [&] { return TakeValue(option, args, i); };
        // Refuses a value on a plain switch, so "--force=no" is an error and is not quietly read
        // as --force.
        auto noValue = [&] {
            if (option.value)
                Fail(Format(Tr("选项 %1 不带值"), option.name));
        };
        if (TakeRegistration(option, args, i, result.options))
            continue;
        for (const FormOption& formOption : kFormOptions) {
            if (option.name == formOption.name &&
                std::find(formOptions.begin(), formOptions.end(), formOption.name) ==
                    formOptions.end())
                formOptions.push_back(formOption.name);
        }
        for (const std::string_view name : kArticleOptions) {
            if (option.name == name &&
                std::find(articleOptions.begin(), articleOptions.end(), name) == articleOptions.end())
                articleOptions.push_back(name);
        }
        if (option.name == "--form") {
            const std::string value = takeValue();
            const FormDescriptor* form = FormNamed(value);
            if (form == nullptr)
                Fail(Format(Tr("未知的输出格式：%1"), value));
            result.options.outputForm = form->form;
            // Kept apart from outputForm, which cannot tell an explicit choice of the default form
            // from no choice at all.
            result.formGiven = true;
        } else if (option.name == "--name") {
            result.bookName = takeValue();
            if (result.bookName->empty())
                Fail(Tr("显示名称不能为空"));
        } else if (option.name == "--output-dir") {
            result.outputDir = takeValue();
            if (result.outputDir->empty())
                Fail(Tr("输出目录不能为空"));
        } else if (option.name == "--no-markup") {
            noValue();
            result.options.replaceMarkup = false;
        } else if (option.name == "--no-trad-to-simp") {
            noValue();
            // Only noted here and settled after the loop together with --simp-to-trad, so the
            // order of the two options does not matter.
            noTradToSimp = true;
        } else if (option.name == "--simp-to-trad") {
            noValue();
            simpToTrad = true;
        } else if (option.name == "--no-phonetic") {
            noValue();
            result.options.phonetic = false;
        } else if (option.name == "--force" || option.name == "-f") {
            noValue();
            result.force = true;
        } else if (option.name == "--no-resources") {
            noValue();
            result.options.resources = false;
        } else if (option.name == "--no-synonyms") {
            noValue();
            result.options.synonyms = false;
        } else if (option.name == "--res-zip") {
            noValue();
            result.options.resZip = true;
        } else if (option.name == "--dictzip") {
            noValue();
            result.options.dictzip = true;
        } else if (option.name == "--unix-text") {
            noValue();
            result.options.unixText = true;
        } else if (option.name == "--lang") {
            const std::string value = takeValue();
            // "en,zh" or "en-zh" (the form of the StarDict .ifo).
            const std::size_t comma = value.find_first_of(",-");
            const std::string source = value.substr(0, comma);
            // Without a separator the target must be set to empty explicitly: npos + 1 wraps to 0,
            // and substr would return the whole value. "en,zh" gives "en" and "zh"; "en" gives
            // "en" and an empty target.
            const std::string target =
                comma == std::string::npos ? std::string() : value.substr(comma + 1);
            auto code = [](const std::string& text) {
                return text.size() >= 2 && text.size() <= 3 &&
                       std::all_of(text.begin(), text.end(),
                                   [](char c) { return c >= 'a' && c <= 'z'; });
            };
            // A missing target is allowed but an empty one after a separator is not, so "en"
            // passes and "en," fails. "en,zh-tw" fails too, since only the first separator splits
            // and "zh-tw" is not a plain code.
            if (!code(source) || (comma != std::string::npos && !code(target)))
                Fail(Format(Tr("语言应为两三个小写字母的代码，如 en 或 en,zh：%1"), value));
            result.options.sourceLanguage = source;
            result.options.targetLanguage = target;
        } else if (option.name == "--threads") {
            result.options.threads = ParseThreads(takeValue());
        } else if (option.name == "--jobs") {
            const std::string value = takeValue();
            // The range is the same as for threads, but the message of ParseThreads speaks of
            // threads, so it is replaced by one about files. The value is taken before the try, so
            // the error for a missing value keeps its own wording.
            try {
                result.jobs = ParseThreads(value);
            } catch (const UsageError&) {
                Fail(Format(Tr("同时转化的文件数应为1到%1之间的整数：%2"), std::to_string(kMaxThreads),
                            value));
            }
        } else if (option.name == "--memory") {
            result.options.limits.memory = ParseMemory(takeValue());
        } else if (option.name == "--quiet" || option.name == "-q") {
            noValue();
            result.quiet = true;
        } else if (option.name == "--help" || option.name == "-h") {
            noValue();
            result.command = Command::Help;
            // Ends parsing at once and skips the checks below, so help needs no input file.
            // Arguments after it are not looked at, but a mistake before it has already been
            // reported.
            return result;
        } else {
            // Names the whole argument as given, including any value. A group such as "-qx"
            // arrives here unsplit, because SplitBundle leaves it alone when one letter is
            // unknown.
            Fail(Format(Tr("未知的选项：%1"), arg));
        }
    }
    // The two script options are exclusive: choosing simplified-to-traditional turns
    // traditional-to-simplified off.
    result.options.simpToTrad = simpToTrad;
    // With neither option this is true. --no-trad-to-simp alone turns both conversions off, and
    // --simp-to-trad gives the same result with or without it.
    result.options.tradToSimp = !simpToTrad && !noTradToSimp;
    // Archives are unpacked whatever the form, so the form's options do not apply to them
    // either; an option is named when no input uses it.
    const bool archivesOnly =
        !result.paths.empty() &&
        (result.outputDir ? std::all_of(result.paths.begin(), result.paths.end(), IsResourceArchive)
                          : IsResourceArchive(result.paths[0]));
    // With --output-dir every path is an input, so all of them must be archives. Without it the
    // first path is the input and a second one is the output, so only the first is tested. The
    // check for an empty list is needed because paths[0] would not exist and all_of is true for an
    // empty range.
    if (archivesOnly) {
        // An unpack uses neither group, so each option noted is warned about, form options first.
        // "mdd" takes the place of a form name in the message.
        for (const auto* names : {&formOptions, &articleOptions}) {
            for (const std::string_view name : *names)
                result.warnings.push_back(Format(Tr("%1 不适用于 %2 格式，已忽略。"), name, "mdd"));
        }
    }
    const FormDescriptor& form = FormOf(result.options.outputForm);
    // The empty list for archives prevents a second warning about options already reported above.
    for (const std::string_view name : archivesOnly ? std::vector<std::string_view>() : formOptions) {
        const auto* formOption =
            std::find_if(std::begin(kFormOptions), std::end(kFormOptions),
                         [name](const FormOption& o) { return o.name == name; });
        // The search cannot miss, since formOptions holds only names taken from kFormOptions, so
        // the result is used without comparing it with the end. The warning does not reset
        // anything: with --form=text --dictzip, options.dictzip stays true, and the code that
        // writes the form has to disregard it.
        if (!formOption->applies(form))
            result.warnings.push_back(Format(Tr("%1 不适用于 %2 格式，已忽略。"), name, form.name));
    }

    if (result.paths.empty())
        Fail(Tr("缺少输入文件"));
    // From here on the rules are for a single conversion; with --output-dir any number of inputs
    // and --jobs are fine.
    if (result.outputDir)
        return result;
    // ParseThreads never returns 0, so 0 can stand for --jobs not having been given.
    if (result.jobs != 0)
        Fail(Tr("--jobs 需要 --output-dir"));
    if (result.paths.size() > 2)
        Fail(Tr("多个输入文件需要 --output-dir"));
    return result;
}

// A volume size (a size), at least 64 KiB.
std::uint64_t ParseSize(const std::string& value) {
    // "64K" and "65536" are the smallest sizes accepted. A value with no number, such as "K", gets
    // the message about the minimum and not the one about an invalid size.
    const SizeValue size = ReadSize(value);
    if (size.fault == SizeValue::Fault::TooLarge || size.fault == SizeValue::Fault::BadSuffix)
        Fail(Format(Tr("分卷大小无效：%1"), value));
    // Below 64 KiB no volume holds its header, indexes and a file of some size.
    if (size.fault == SizeValue::Fault::NoNumber || size.bytes < (std::uint64_t{64} << 10))
        Fail(Format(Tr("分卷大小应不小于64K：%1"), value));
    return size.bytes;
}

// Follows the same loop as ParseConvert, with the same rules for "--", a lone "-", bundles and
// values. A change to how arguments are read has to be made in both.
Arguments ParsePack(const std::vector<std::string>& given) {
    std::vector<std::string> args = given;
    Arguments result = Only(Command::Pack);
    // A reference into result, so what is set through pack is part of what gets returned.
    PackOptions& pack = result.pack;
    bool optionsEnded = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            result.paths.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (SplitBundle(args, i)) {
            // As in ParseConvert, goes back to read the first of the inserted options; arg is
            // invalid until then.
            --i;
            continue;
        }
        const Option option = SplitOption(arg);
        auto takeValue = [&] { return TakeValue(option, args, i); };
        auto noValue = [&] {
            if (option.value)
                Fail(Format(Tr("选项 %1 不带值"), option.name));
        };
        if (option.name == "--title") {
            pack.title = takeValue();
        } else if (option.name == "--description") {
            pack.description = takeValue();
        } else if (option.name == "--description-file") {
            pack.descriptionFile = takeValue();
        } else if (option.name == "--style") {
            pack.styleFile = takeValue();
        } else if (option.name == "--encoding") {
            const std::string value = takeValue();
            // The names are matched exactly, so "utf-8" or "UTF8" is refused. The list in the
            // error message is written by hand and must grow with these branches.
            if (value == "UTF-8")
                pack.encoding = TextEncoding::Utf8;
            else if (value == "UTF-16")
                pack.encoding = TextEncoding::Utf16;
            else if (value == "GBK")
                pack.encoding = TextEncoding::Gbk;
            else if (value == "BIG5")
                pack.encoding = TextEncoding::Big5;
            else
                Fail(Format(Tr("未知的编码：%1（可用 UTF-8、UTF-16、GBK、BIG5）"), value));
        } else if (option.name == "--compression") {
            const std::string value = takeValue();
            if (value == "zlib")
                pack.compression = BlockCompression::Zlib;
            else if (value == "lzo")
                pack.compression = BlockCompression::Lzo;
            else if (value == "none")
                pack.compression = BlockCompression::None;
            else
                Fail(Format(Tr("未知的压缩方式：%1（可用 none、lzo、zlib）"), value));
        } else if (option.name == "--level") {
            const std::string value = takeValue();
            // Compares a single character, which works only while kMinLevel and kMaxLevel are both
            // one-digit numbers. The length test refuses an empty value and "10".
            if (value.size() != 1 || value[0] < '0' + kMinLevel || value[0] > '0' + kMaxLevel)
                Fail(Format(Tr("压缩级别应为%1到%2之间的整数：%3"), std::to_string(kMinLevel),
                            std::to_string(kMaxLevel), value));
            pack.level = value[0] - '0';
        } else if (option.name == "--no-scramble") {
            noValue();
            pack.scramble = false;
        } else if (option.name == "--key-case-sensitive") {
            noValue();
            pack.keyCaseSensitive = true;
        } else if (option.name == "--long-keywords") {
            noValue();
            pack.longKeywords = true;
        } else if (option.name == "--no-strip-key") {
            noValue();
            pack.stripKey = false;
        } else if (option.name == "--split") {
            pack.splitSize = ParseSize(takeValue());
        } else if (option.name == "--threads") {
            pack.threads = ParseThreads(takeValue());
        } else if (option.name == "--force" || option.name == "-f") {
            noValue();
            result.force = true;
        } else if (option.name == "--quiet" || option.name == "-q") {
            noValue();
            result.quiet = true;
        } else if (option.name == "--help" || option.name == "-h") {
            noValue();
            result.command = Command::Help;
            return result;
        } else {
            Fail(Format(Tr("未知的选项：%1"), arg));
        }
    }
    if (result.paths.empty())
        Fail(Tr("缺少输入文件或目录"));
    // One input and an optional output are allowed; the error names the first path beyond them.
    if (result.paths.size() > 2)
        Fail(Format(Tr("多余的参数：%1"), result.paths[2]));
    // Tests whether the options were given, not whether they hold text, so an empty --description=
    // still conflicts with --description-file. Checking after the loop makes their order
    // irrelevant.
    if (pack.description && pack.descriptionFile)
        Fail(Tr("--description 与 --description-file 只能给出一个"));
    return result;
}

}  // namespace

// The list starts with the command, without the program name. The first argument alone selects the
// parser, so options cannot come before the command, and every mistake found leaves as a
// UsageError.
Arguments ParseArguments(const std::vector<std::string>& args) {
    if (args.empty())
        Fail(Tr("缺少命令"));
    const std::string& first = args[0];
    if (first == "--help" || first == "-h") {
        // As the first argument, --help and --version must stand alone, whereas --help after a
        // command is handled by that command's own parser.
        if (args.size() > 1)
            Fail(Format(Tr("多余的参数：%1"), args[1]));
        return Only(Command::Help);
    }
    if (first == "--version" || first == "-V") {
        if (args.size() > 1)
            Fail(Format(Tr("多余的参数：%1"), args[1]));
        return Only(Command::Version);
    }
    if (first == "convert")
        return ParseConvert(args);
    if (first == "pack")
        return ParsePack(args);
    if (first == "info") {
        Arguments result = Only(Command::Info);
        for (std::size_t i = 1; i < args.size(); ++i) {
            if (args[i] == "--help" || args[i] == "-h")
                return Only(Command::Help);
            // The remaining arguments are copied whole as paths, so "info -- -a.mdx" names a file
            // that starts with a dash.
            if (args[i] == "--" && i + 1 < args.size()) {
                result.paths.insert(result.paths.end(), args.begin() + i + 1, args.end());
                break;
            }
            // Bundles are not split here, because info has none of those switches apart from -h;
            // "-qf" is refused as unknown. A lone "-" is too short for this test and counts as a
            // path.
            if (args[i].size() > 1 && args[i][0] == '-') {
                // The registration of a registered dictionary, as for convert.
                if (!TakeRegistration(SplitOption(args[i]), args, i, result.options))
                    Fail(Format(Tr("未知的选项：%1"), args[i]));
                continue;
            }
            result.paths.push_back(args[i]);
        }
        if (result.paths.size() != 1)
            Fail(Tr("info 需要一个输入文件"));
        return result;
    }
    if (first == "verify") {
        Arguments result = Only(Command::Verify);
        bool optionsEnded = false;
        for (std::size_t i = 1; i < args.size(); ++i) {
            // Only the first "--" ends the options; a second one falls through to the last branch
            // and is taken as a path.
            if (!optionsEnded && args[i] == "--") {
                optionsEnded = true;
            } else if (!optionsEnded && (args[i] == "--help" || args[i] == "-h")) {
                return Only(Command::Help);
            } else if (!optionsEnded && args[i] == "--json") {
                result.json = true;
            } else if (!optionsEnded && args[i].size() > 1 && args[i][0] == '-') {
                // A registered source, as for convert.
                if (!TakeRegistration(SplitOption(args[i]), args, i, result.options))
                    Fail(Format(Tr("未知的选项：%1"), args[i]));
            } else {
                result.paths.push_back(args[i]);
            }
        }
        // Only the number of paths is checked, not their extensions. Their order carries the
        // meaning: the .ifo first, then the source dictionary if there is one.
        if (result.paths.empty() || result.paths.size() > 2)
            Fail(Tr("verify 需要一个 .ifo 文件，可另加源词典（.mdx）"));
        return result;
    }
    // A lone "-" is reported as an unknown command, not as an unknown option.
    if (first.size() > 1 && first[0] == '-')
        Fail(Format(Tr("未知的选项：%1"), first));
    Fail(Format(Tr("未知的命令：%1"), first));
}

// The synopsis lines appear again at the start of HelpText, so a new command or a changed synopsis
// has to be entered in both.
const char* UsageText() {
    return Tr("用法：lexivert-cli convert [选项] 输入文件 [输出]\n"
           "      lexivert-cli convert [选项] --output-dir=目录 输入文件...\n"
           "      lexivert-cli info [--user-id=标识] [--regcode=注册码] 输入文件\n"
           "      lexivert-cli pack [选项] 源文件.txt|目录 [输出]\n"
           "      lexivert-cli verify [--json] [--user-id=标识] [--regcode=注册码]\n"
           "                          输出.ifo [源词典.mdx]\n"
           "      lexivert-cli --help | --version\n"
           "详细说明请运行 lexivert-cli --help。\n");
}

// Built on the first call and kept, so the returned pointer stays valid for later use. Whatever
// language Tr gives at that first call remains, even if it is changed afterwards.
const char* HelpText() {
    // The first piece is wrapped in std::string because Tr yields C strings, which cannot be
    // joined with +. The text is split so that FormHelp can insert the --form entry from the
    // table. Limits quoted in it, such as 16M and levels 1 to 9, are typed by hand and must follow
    // the constants the parsers use.
    static const std::string text = std::string(Tr("用法：lexivert-cli convert [选项] 输入文件 [输出]\n"
           "      lexivert-cli convert [选项] --output-dir=目录 输入文件...\n"
           "      lexivert-cli info [--user-id=标识] [--regcode=注册码] 输入文件\n"
           "      lexivert-cli pack [选项] 源文件.txt|目录 [输出]\n"
           "      lexivert-cli verify [--json] [--user-id=标识] [--regcode=注册码]\n"
           "                          输出.ifo [源词典.mdx]\n"
           "      lexivert-cli --help | --version\n"
           "\n")) +
           Tr("把 MDict 词典（.mdx）转为 StarDict 词典、UTF-8 文本或 MDX 源文件，\n"
           "或把资源文件（.mdd）解包为一个目录的文件。\n"
           "\n") +
           Tr("命令：\n"
           "  convert        转化一个或多个输入文件。\n"
           "  info           显示词典的格式信息与词典头的全部属性，每行一项“键: 值”；\n"
           "                 注册词典可同 convert 一样给出 --user-id 与 --regcode；缺少\n"
           "                 它们时仍显示引擎、编码与词典头，以便得知需要什么。\n"
           "  pack           把 MDX 源文件打包为 .mdx 词典（引擎2.0），或把一个目录的文件\n"
           "                 打包为 .mdd 资源文件；输出默认在输入旁边（源文件.mdx、\n"
           "                 目录.mdd）。\n"
           "  verify         按严格的阅读器检查 StarDict 词典：.ifo 的各项、.idx 与\n"
           "                 .syn 的每一行及其排序、正文（含 dictzip 的每一块）、链接与\n"
           "                 res/ 中的资源；给出源词典时另查它的每个关键词与资源文件都已\n"
           "                 转出（源词典本身的无效链接与缺失的资源只作提示）。--json 以\n"
           "                 JSON 输出报告；注册的源词典可同 convert 一样给出 --user-id\n"
           "                 与 --regcode。退出状态：0 没有问题，1 有问题，2 无法读取。\n"
           "\n") +
           Tr("输出的命名：\n"
           "  StarDict 词典写出 输出.idx、输出.dict 与 输出.ifo；输出以 .ifo、.idx、.dict\n"
           "  结尾时不再重复扩展名。文本格式写出 输出 本身（MDX 源文件另有\n"
           "  输出.Style.txt）。输出为 - 时文本格式写到标准输出（不写标记文件），日志\n"
           "  改写到标准错误；StarDict、Yomitan 格式与解包不能如此。\n"
           "  输出是已有的目录或以 / 结尾时，文件在其中以输入文件名（不含扩展名）命名，\n"
           "  文本格式另加 .txt；省略输出时如同给出输入文件所在的目录。.mdd 输入总是解包\n"
           "  （--form 对它不适用）到目录 输出；省略输出时解包到它旁边与它同名（去掉扩展名）\n"
           "  的目录。输出所在的目录不存在时会先建立；输入无法打开时不留下新建的空目录。\n"
           "  解包时目录中已有的文件默认保留（记为失败，以状态 1 退出），加 --force 才替换；\n"
           "  同一次转化先写出的文件（如后一分卷的同名文件）照常替换。带资源的词典各需\n"
           "  一个目录：资源解包到 .ifo 旁边的 res/。\n"
           "\n") +
           Tr("convert 的选项（值可写作 --选项=值 或 --选项 值）：\n") +
           FormHelp() +
           Tr("  --name=名称        StarDict 词典的显示名称，默认为词典头的标题；没有标题时为\n"
           "                     输入文件名（不含扩展名）。\n"
           "  --no-markup        不替换标记。\n"
           "  --no-trad-to-simp  不把繁体转为简体（默认转化 BIG5 词典）。\n"
           "  --simp-to-trad     把简体转为繁体（作用于 GBK 词典），同时关闭繁体转简体。\n"
           "  --no-phonetic      不处理音标。\n"
           "  --no-resources     StarDict 格式不把同名的 .mdd（及 名称.1.mdd 等）解包到\n"
           "                     .ifo 旁边的 res/ 目录，也不把输入旁的 名称.css 与 名称.js\n"
           "                     复制到其中。输入旁的图标（名称.png 等）与 名称.css 总是\n"
           "                     以输出的名称复制到 .ifo 旁边。\n"
           "  --no-synonyms      StarDict：跳转词条（@@@LINK=）照原样写为词条，不写为同义词\n"
           "                     （.syn）。\n"
           "  --dictzip          StarDict：正文写为 dictzip 压缩的 名称.dict.dz，不写\n"
           "                     名称.dict。\n"
           "  --res-zip          StarDict：资源写入 .ifo 旁边的 res.zip，不写 res/ 目录\n"
           "                     （GoldenDict 读取 res.zip，KOReader 只读 res/）。\n"
           "  --unix-text        text 格式：不写字节顺序标记（BOM），行尾为 LF（默认写出\n"
           "                     BOM，行尾为 CR LF）。\n"
           "  --lang=源[,目标]   词条与释义的语言（两三个小写字母，如 en,zh 或 en-zh）：\n"
           "                     Yomitan 词典的语言；StarDict 词典写入 .ifo 的\n"
           "                     lang=源-目标。\n"
           "  --output-dir=目录  转化多个输入文件：每个输出在该目录中以输入文件名（不含\n"
           "                     扩展名）命名，如同把目录作为输出；.mdd 输入解包到\n"
           "                     目录/名称。\n"
           "                     一个文件失败不影响其余文件。\n"
           "  -f, --force        替换已有的输出文件与解包目录中已有的文件（默认保留它们并以\n"
           "                     状态 1 退出）。\n"
           "  --user-id=标识     注册词典：注册时使用的用户标识（如电子邮件地址）。\n"
           "  --regcode=注册码   注册词典的注册码（32位十六进制数字）；未给出时使用词典头\n"
           "                     中的注册码（如有）。\n"
           "  --threads=N        用 N 个线程读取、转化和压缩正文（默认为本进程可用的处理器\n"
           "                     数）；输出与线程数无关。\n"
           "  --jobs=N           与 --output-dir 同用：同时转化 N 个输入文件，共用 --threads\n"
           "                     的线程；每个文件完成后一并输出其记录，最后列出每个输入的\n"
           "                     格式、词条数、耗时、退出状态与失败原因。\n"
           "  --memory=大小      内存预算（字节数，可加 K、M、G；默认256M，至少16M）：\n"
           "                     StarDict 的关键词表超出时排序写入临时文件再归并；输出与\n"
           "                     之无关。\n"
           "  -q, --quiet        只输出失败信息。\n"
           "\n") +
           Tr("pack 的选项：\n"
           "  --title=标题       词典头的标题（纯文本），默认为输出文件名（不含扩展名）。\n"
           "  --description=简介 词典头的简介（可含HTML）；--description-file=文件 从文件\n"
           "                     读取。\n"
           "  --style=文件       标记文件，默认为源文件旁的 源文件.Style.txt 或\n"
           "                     名称.Style.txt。\n"
           "  --encoding=编码    输出的编码：UTF-8、UTF-16、GBK 或 BIG5，默认同源文件；\n"
           "                     没有字节顺序标记（BOM）的源文件也按它读取（否则按\n"
           "                     UTF-8）。\n"
           "  --compression=方式 块的压缩：none、lzo 或 zlib（默认）。\n"
           "  --level=N          zlib 的压缩级别，1（最快，默认）到9（最小）；6 比 1 约小\n"
           "                     7%而慢一倍多。\n"
           "  --no-scramble      不加密关键词索引（Encrypted=\"0\"；默认为 \"2\"）。\n"
           "  --key-case-sensitive  关键词区分大小写（KeyCaseSensitive=\"Yes\"）。\n"
           "  --no-strip-key     排序时不忽略标点与空格（StripKey=\"No\"）。\n"
           "  --long-keywords    保留256到4095字节的关键词（默认为错误：有的阅读器不接受）。\n"
           "  --split=大小       .mdd 分卷：名称.mdd、名称.1.mdd……每卷至多该大小（可加\n"
           "                     K、M、G）。\n"
           "  --threads=N        用 N 个线程压缩（默认为本进程可用的处理器数）；输出与线程数\n"
           "                     无关。\n"
           "  -f, --force        替换已有的输出文件（及多余的旧分卷）。\n"
           "  -q, --quiet        只输出失败信息。\n"
           "  源文件中空的关键词、缺少“</>”、长达256字节的关键词、空字符或无法以输出编码\n"
           "  表示的字符都是错误（给出行号）。目录中的链接、管道与设备文件不打包（逐个\n"
           "  列出）。\n"
           "\n") +
           Tr("其他选项：\n"
           "  -h, --help         显示本帮助并退出。\n"
           "  -V, --version      显示版本并退出。\n"
           "  短选项可以合写，如 -qf 即 -q -f。不适用于所选格式的选项给出警告并被忽略。\n"
           "\n") +
           Tr("输出文件先以“.lexivert-tmp”结尾的临时名写出，转化完成后才换为正式的名字\n"
           "（.ifo 最后）；提前结束或被中断时临时文件会被删除。转化期间输出旁有一个以\n"
           "“.lexivert-lock”结尾的锁文件，同一输出的第二个转化会被拒绝。\n"
           "\n") +
           Tr("日志：转化过程的日志逐行写到标准输出；失败信息以“错误：”开头写到标准错误；\n"
           "标准错误为终端时在其上显示进度。按 Ctrl-C 或发送 SIGTERM 停止转化（标准错误上\n"
           "说明转化已停止）：清理完毕后程序以该信号结束（shell 得到 130 或 143，循环随之\n"
           "停止）；再次发送则立即结束。\n"
           "\n") +
           Tr("退出状态：0 正常完成；1 提前结束、有词条失败、输出或解包的文件已存在、\n"
           "或多个输入中有失败；2 输入文件无法打开（注册词典缺少注册码时，info 仍显示\n"
           "词典头）；64 命令行用法错误。\n");
    return text.c_str();
}

}  // namespace lexivert::cli
