/*
 * Builds the admission list from text, either given directly or read from a size-limited file. A
 * bad line becomes a numbered problem and the ids around it still count, while a file that cannot
 * be read yields an error and no list.
 */
#include "admission.hpp"

#include <fstream>
#include <sstream>

namespace relay {

namespace {

std::string_view trim(std::string_view text)
{
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    return text;
}

}

Admission parse_admission(std::string_view text)
{
    Admission admission;
    std::size_t number = 0;
    while (!text.empty()) {
        // Blank and comment lines are counted too, so a reported number matches the line in the
        // file.
        ++number;
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        // Without a newline the rest of the text is the last line, and emptying the view ends the
        // loop.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (auto hash = line.find('#'); hash != std::string_view::npos)
            line = line.substr(0, hash);
        line = trim(line);
        if (line.empty())
            continue;
        auto id = p2p::PublicKey::parse(line);
        if (id)
            admission.ids.insert(*id);
        else
            admission.problems.push_back("line " + std::to_string(number) + ": " + id.error());
    }
    return admission;
}

std::expected<Admission, std::string> load_admission(std::filesystem::path const& path)
{
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    if (ec)
        return std::unexpected("cannot read " + path.string() + ": " + ec.message());
    if (size > MAX_ADMISSION_FILE)
        return std::unexpected(path.string() + " is larger than " + std::to_string(MAX_ADMISSION_FILE) + " bytes");
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::unexpected("cannot open " + path.string());
    std::string text(static_cast<std::size_t>(size), '\0');
    file.read(text.data(), static_cast<std::streamsize>(size));
    // The file may have shrunk since its size was taken; cutting to the bytes read drops the zero
    // padding.
    text.resize(static_cast<std::size_t>(file.gcount()));
    return parse_admission(text);
}

}
