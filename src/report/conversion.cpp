/*
 * Words what the conversion did to the three recordings, for people and for programs.
 * conversion_error and add_conversion_warnings work on a ConvertedOutcome and need its run in
 * place, since the file names come from there. The section, JSON and CSV functions work later, on
 * the finished Analysis. JSON and CSV take their values from conversion_value, while the text
 * section builds on conversion_words.
 */
#include "report/conversion.h"

namespace nsm::analyze {
namespace {

std::string file_words(int role, const std::string& name, const Wording& wording) {
    return recording_words(wording, static_cast<FileRole>(role), name);
}

// Channels are counted from 1 for the user, so a stereo file gives the range "1 to 2".
std::string channel_hint(const AudioFormat& f, const Wording& wording) {
    return setting_with(wording, Setting::channel, "N") + " (1 to " + std::to_string(f.channels) +
           ") says which channel to measure";
}

}  // namespace

std::string conversion_error(const ConvertedOutcome& outcome, const ConversionOptions& options,
                             const Wording& wording) {
    const int r = outcome.problem_file;
    // problem_file is the index into two arrays below, so a negative value has to leave here.
    if (outcome.problem == ConversionProblem::none || r < 0) return "";
    const FileConversion& file = outcome.files[static_cast<std::size_t>(r)];
    const AudioFormat& f = file.check.format;
    const std::string name = outcome.run.measurement.files[static_cast<std::size_t>(r)].name;
    const std::string what = file_words(r, name, wording);
    // Carries its own colon, or is empty, so it can be appended as it stands. The unreadable case
    // puts the detail in brackets instead, as its sentence already has a colon.
    const std::string detail = outcome.detail.empty() ? "" : ": " + outcome.detail;
    switch (outcome.problem) {
        case ConversionProblem::none:
            return "";
        case ConversionProblem::needs_conversion: {
            const std::string is = what + " is " + describe_audio_format(f);
            // With more than one channel, allowing conversion does not yet settle what to measure,
            // so the channel setting is named along with it.
            const std::string option =
                setting_on(wording, Setting::convert) + " would measure it" +
                (f.channels > 1 ? " (with " + setting_with(wording, Setting::channel, "N") +
                                      ", 1 to " + std::to_string(f.channels) + ")"
                                : std::string());
            // The samples already have the right format, but the container or the name keeps the
            // file from being read as it is, for example a 16-bit mono 8000 Hz WAV whose name
            // lacks .wav. The general sentence below would be false for it.
            if (is_measurement_format(f)) {
                return is + ", which is read as it is only from headerless files and from "
                            "RIFF/WAVE files named .wav; " + option;
            }
            return is + ", not 16-bit mono 8000 Hz PCM; " + option;
        }
        case ConversionProblem::unreadable:
            // A known signature at the start of the file tells which format it claims to be, which
            // helps the user more than the general sentence after this branch.
            if (file.check.signature.format != nullptr) {
                return "cannot read " + what + ": it starts with " +
                       file.check.signature.signature + " as " + file.check.signature.format +
                       " does, but it cannot be decoded" +
                       (outcome.detail.empty() ? "" : " (" + outcome.detail + ")");
            }
            return "cannot read " + what +
                   ": it is no 16-bit mono 8000 Hz PCM recording, and libsndfile cannot read it "
                   "either" + (outcome.detail.empty() ? "" : " (" + outcome.detail + ")");
        case ConversionProblem::channel_needed:
            return what + " has " + std::to_string(f.channels) +
                   " channels: " + channel_hint(f, wording);
        // Shows the file's channel count beside the setting that missed it: with channel 3 asked
        // of a stereo file, the message says 2 channels and repeats the setting with 3.
        case ConversionProblem::channel_out_of_range:
            return what + " has " + std::to_string(f.channels) +
                   (f.channels == 1 ? " channel" : " channels") + ", so " +
                   setting_with(wording, Setting::channel,
                                std::to_string(options.settings.channel)) +
                   " names none of them";
        case ConversionProblem::decode_failed:
            return "cannot decode " + what + detail;
        case ConversionProblem::resample_failed:
            return "cannot resample " + what + " from " + std::to_string(f.sample_rate) +
                   " Hz to 8000 Hz" + detail;
        case ConversionProblem::not_finite:
            return what + " holds a value that is not a finite number" + detail;
        case ConversionProblem::too_long:
            return what + " is too long to measure once converted to 8000 Hz" + detail;
        case ConversionProblem::cut:
            return "cannot decode " + what + detail;
        case ConversionProblem::foreign:
            // Two kinds of file get here. Headerless G.711 is known by its name and can be decoded
            // with an option, so it is told apart first; the others are known by their signature
            // and have to be decoded before they come here.
            if (file.check.g711 != G711Law::none) {
                return what + " is named as headerless " + f.encoding +
                       " G.711, not 16-bit PCM; --g711 decodes it (8000 Hz, one channel)";
            }
            return what + " is " + file.check.signature.format + " (it starts with " +
                   file.check.signature.signature +
                   "), which libsndfile cannot decode; decode it to WAV with another program "
                   "first";
        // The detail is the path to be written in this case, not a reason, so it stands inside the
        // sentence instead of after a colon.
        case ConversionProblem::target_is_source:
            return "cannot write the converted recordings: " + outcome.detail + " is " + what +
                   " itself; nothing was written (--write-converted needs another folder)";
        case ConversionProblem::write_failed:
            return "cannot write the converted recordings" + detail;
    }
    // Reached only with a value that none of the cases names.
    return "the conversion failed";
}

void add_conversion_warnings(const ConvertedOutcome& outcome, std::vector<std::string>* warnings,
                             const Wording& wording) {
    for (std::size_t r = 0; r < outcome.files.size(); ++r) {
        const FileConversion& file = outcome.files[r];
        // A file read as it is went through no quantising or resampling, so the warnings below
        // cannot apply to it.
        if (!file.converted) continue;
        const std::string what =
            file_words(static_cast<int>(r), outcome.run.measurement.files[r].name, wording);
        if (file.facts.clipped > 0) {
            warnings->push_back(what + ": " + std::to_string(file.facts.clipped) +
                                " samples clipped when quantised to 16 bits (of " +
                                std::to_string(file.facts.samples) + ")");
        }
        // A value above 0 marks source samples of low resolution. Conversion to 16 bits does not
        // take away the quantisation noise they already carry, so the measurement sees it as part
        // of the recording.
        if (file.facts.format.coarse_bits > 0) {
            warnings->push_back(what + " holds " + file.facts.format.encoding + " samples, " +
                                std::to_string(file.facts.format.coarse_bits) +
                                " bits of resolution: their quantisation noise may lie above "
                                "the output's noise floor and set the noise figures");
        }
        // The missing samples are made up with silence, so the recording keeps its expected length
        // but holds samples the source did not have.
        if (file.facts.padded > 0) {
            warnings->push_back(what + ": the resampler gave " +
                                std::to_string(file.facts.padded) +
                                " samples fewer than its length; silence fills them");
        }
    }
}

// For channel 2 of a stereo 48000 Hz file the words end in ", channel 2, resampled to 8000 Hz". A
// mono file names no channel, and one that was not resampled lacks the last part.
std::string conversion_words(const FileConversion& file) {
    if (!file.converted) return "";
    std::string words = "converted from " + describe_audio_format(file.check.format);
    if (file.check.format.channels > 1) words += ", channel " + std::to_string(file.facts.channel);
    if (file.facts.resampled) words += ", resampled to 8000 Hz";
    return words;
}

// The short form, with a leading space so that it can follow a file name directly. Encoding and
// container are left to conversion_words.
std::string conversion_note(const FileConversion& file) {
    if (!file.converted) return "";
    std::string note = " (converted from " + std::to_string(file.check.format.sample_rate) + " Hz";
    if (file.check.format.channels > 1) note += ", channel " + std::to_string(file.facts.channel);
    return note + ")";
}

std::string conversion_section(const Analysis& a) {
    // Depends on whether conversion was allowed, not on whether a file needed it, so the section
    // can consist of files read as they are.
    if (!a.convert) return "";
    constexpr std::size_t ROLE_WIDTH = 10;
    std::string r = "\nConversion\n";
    for (std::size_t i = 0; i < a.conversions.size(); ++i) {
        const FileConversion& f = a.conversions[i];
        std::string role = role_name(static_cast<FileRole>(i));
        // Pads the role to ten columns: a role of five letters gets five spaces. A role longer
        // than that would be cut.
        role.resize(ROLE_WIDTH, ' ');
        std::string words;
        if (f.converted) {
            words = conversion_words(f) + "; " + std::to_string(f.facts.clipped) +
                    " samples clipped";
        } else if (f.check.has_format) {
            words = "read as it is (" + describe_audio_format(f.check.format) + ")";
        } else {
            // No format was recorded for this file, so the words name the raw format the reader
            // assumes.
            words = "read as it is (raw 16-bit mono 8000 Hz PCM)";
        }
        r += "  " + role + words + "\n";
        // The path gets a line of its own, with blanks in place of the role so that it lines up
        // with the words above.
        if (!f.written.empty()) r += "  " + std::string(ROLE_WIDTH, ' ') + "written to " + f.written + "\n";
    }
    return r;
}

JsonObject conversion_json(const Analysis& a) {
    // Sets the order of the members in each file's object. The CSV columns follow
    // CONVERSION_FIELDS instead, so a field meant for both forms has to be in both lists.
    constexpr Key KEYS[] = {Key::format,    Key::container, Key::encoding,
                            Key::sample_rate, Key::channels, Key::converted,
                            Key::channel,   Key::converted_samples, Key::clipped_samples,
                            Key::written};
    JsonObject j;
    for (std::size_t i = 0; i < a.conversions.size(); ++i) {
        JsonObject file;
        for (const Key key : KEYS) file.add(key, conversion_value(a.conversions[i], key));
        j.add_json(role_name(static_cast<FileRole>(i)), file.text());
    }
    return j;
}

// Starts with a comma because the columns are appended to a header already begun. Roles form the
// outer loop and fields the inner one; conversion_csv_fields has to walk in the same order, or
// values would land under the wrong headings.
std::string conversion_csv_header() {
    std::string header;
    for (int r = 0; r < FILE_ROLES; ++r) {
        for (const Key key : CONVERSION_FIELDS) {
            header += ',';
            header += role_key_name(static_cast<FileRole>(r), key);
        }
    }
    return header;
}

std::string conversion_csv_fields(const Analysis& a) {
    std::string fields;
    for (const FileConversion& f : a.conversions) {
        for (const Key key : CONVERSION_FIELDS) {
            fields += ',';
            fields += csv_value(conversion_value(f, key));
        }
    }
    return fields;
}

}  // namespace nsm::analyze
