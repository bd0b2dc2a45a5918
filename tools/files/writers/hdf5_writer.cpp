// HDF5 in the NeXus layout, one file per run:
//
//   /                          NXroot   @default = "entry", @creator, @file_time
//   /entry                     NXentry  @default = the first instrument's NXdata
//     start_time, end_time     ISO 8601 UTC: the first spectrum's start, the last one's end
//     instrument_<KEY>         NXinstrument: name (the model), serial_number, family,
//                              device_index; KEY is the index and the serial number
//                              ("1-ZT24A0117"), as instruments may share a serial number
//     data_<KEY>               NXdata   @signal = "values", @axes = ["sequence", "wavelength"]
//       values                 [spectrum, pixel], float64, grows by one row per spectrum
//       wavelength             [pixel], nm; where the calibration is unusable the axis is
//                              "pixel" (the pixel numbers, @units = "pixel") and the
//                              group's @warning says why
//       sequence, started, ended, integration_time_us, averages, boxcar, kind, status,
//       complete               [spectrum]: each spectrum's metadata
//       raw_counts             with keep_raw: [spectrum, pixel], the counts the values
//                              were made from
//       dark, reference        NXcollection: the dark and reference spectrum the values
//                              were corrected with (from the first spectrum that used
//                              them): values [pixel], and source, file, sha256, spectra,
//                              started, ended, integration_time_us, averages, boxcar, kind
//
// Every write extends the datasets by one spectrum and flushes the file, so a file whose
// writer was killed holds what was flushed; close() (also on SIGINT or SIGTERM, from the
// run loop) closes it cleanly. HDF5 keeps no promise about a file whose metadata could
// only be half written, so a write first checks that the disk has room for it (with a
// margin for the metadata) and refuses while the file is still intact.
#include "formats.h"
#include "writer_support.h"

#include <hdf5.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <stdexcept>

namespace kavri::acquisition {

namespace {

constexpr std::size_t kTimeText = 32;         // "2026-12-24T11:01:15.123456Z" and its NUL
constexpr std::size_t kKindText = 32;
constexpr unsigned long long kMetadataMargin = 256 << 10;  // room a flush and a close may need

// HDF5 prints its error stack to stderr unless told not to; the writer reports instead.
class QuietErrors {
public:
    QuietErrors() {
        H5Eget_auto2(H5E_DEFAULT, &function_, &data_);
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    }
    ~QuietErrors() { H5Eset_auto2(H5E_DEFAULT, function_, data_); }

private:
    H5E_auto2_t function_ = nullptr;
    void* data_ = nullptr;
};

struct Object {
    hid_t id = H5I_INVALID_HID;
    void close() {
        if (id < 0) return;
        const H5I_type_t type = H5Iget_type(id);
        if (type == H5I_DATASET) H5Dclose(id);
        else if (type == H5I_GROUP) H5Gclose(id);
        else if (type == H5I_DATATYPE) H5Tclose(id);
        id = H5I_INVALID_HID;
    }
};

// The datasets of one instrument.
struct InstrumentData {
    Object group, values, sequence, started, ended, integration, averages, boxcar, kind, status, complete, raw;
    std::size_t pixels = 0;
    hsize_t spectra = 0;
    bool has_dark = false, has_reference = false;

    void close_all() {
        for (Object* o : {&values, &sequence, &started, &ended, &integration, &averages, &boxcar, &kind, &status,
                          &complete, &raw, &group})
            o->close();
    }
};

class Hdf5Writer : public RecordWriter {
public:
    Hdf5Writer(const std::string& path, const WriterOptions& options)
        : path_(path), sync_(options.sync), keep_raw_(options.keep_raw) {
        if (path == "-")
            throw std::runtime_error("cannot write HDF5 to standard output: it needs a file it can seek in");
        // HDF5 cannot let go of a file whose first metadata it could not write: it keeps it
        // open to the end of the process and then complains about it. So what it cannot
        // write is refused before it is asked to: a device or a pipe (it needs a regular
        // file to seek in), and a disk without room for the file's first metadata.
        struct stat st {};
        if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            throw std::runtime_error("cannot write " + path + ": HDF5 needs a regular file (it seeks in it)");
        check_room_at(directory_of(path), kMetadataMargin);
        QuietErrors quiet;
        try {
            create();
        } catch (...) {
            abandon();
            throw;
        }
    }

    ~Hdf5Writer() override {
        try {
            close();
        } catch (...) {  // a destructor reports nothing; close() was the place to hear of it
        }
    }

    void write(const SpectrumRecord& r) override {
        if (file_ < 0) throw std::logic_error("writing to " + path_ + " after it was closed");
        QuietErrors quiet;
        const std::string key = instrument_key(*r.instrument);
        auto it = instruments_.find(key);
        const bool first_of_instrument = it == instruments_.end();
        const std::size_t pixels = first_of_instrument ? row_width(r) : it->second.pixels;
        check_room(pixels * sizeof(double) * 2 + kMetadataMargin * (first_of_instrument ? 2 : 1));
        if (first_of_instrument) {
            InstrumentData created;
            try {
                create_instrument(created, key, r);
            } catch (...) {
                created.close_all();  // what a failed write created is let go of
                throw;
            }
            it = instruments_.emplace(key, std::move(created)).first;
        }
        InstrumentData& d = it->second;

        std::vector<double> row(d.pixels, std::nan(""));
        std::copy_n(r.values.begin(), std::min(r.values.size(), d.pixels), row.begin());
        const std::uint64_t sequence = r.sequence;
        const int integration = r.integration_time_us, averages = r.averages, boxcar = r.boxcar,
                  status = r.status;
        const std::uint8_t complete = r.complete ? 1 : 0;
        const std::string started = fixed_text(iso8601_utc(r.started), kTimeText);
        const std::string ended = fixed_text(iso8601_utc(r.ended), kTimeText);
        const std::string kind = fixed_text(r.kind, kKindText);
        append(d.values, H5T_NATIVE_DOUBLE, row.data(), d.spectra, d.pixels);
        append(d.sequence, H5T_NATIVE_UINT64, &sequence, d.spectra);
        append(d.started, text_type_.id, started.data(), d.spectra);
        append(d.ended, text_type_.id, ended.data(), d.spectra);
        append(d.integration, H5T_NATIVE_INT, &integration, d.spectra);
        append(d.averages, H5T_NATIVE_INT, &averages, d.spectra);
        append(d.boxcar, H5T_NATIVE_INT, &boxcar, d.spectra);
        append(d.kind, kind_type_.id, kind.data(), d.spectra);
        append(d.status, H5T_NATIVE_INT, &status, d.spectra);
        append(d.complete, H5T_NATIVE_UINT8, &complete, d.spectra);
        if (keep_raw_) {
            const std::vector<double>& raw = r.raw.empty() ? r.values : r.raw;
            std::fill(row.begin(), row.end(), std::nan(""));
            std::copy_n(raw.begin(), std::min(raw.size(), d.pixels), row.begin());
            append(d.raw, H5T_NATIVE_DOUBLE, row.data(), d.spectra, d.pixels);
        }
        ++d.spectra;
        if (r.dark && !d.has_dark) {
            correction_group(d.group.id, "dark", *r.dark);
            d.has_dark = true;
        }
        if (r.reference && !d.has_reference) {
            correction_group(d.group.id, "reference", *r.reference);
            d.has_reference = true;
        }

        if (!have_start_) {
            scalar_text(entry_, "start_time", iso8601_utc(r.started));
            have_start_ = true;
        }
        set_end_time(iso8601_utc(r.ended));
        flush();
    }

    void close() override {
        if (file_ < 0) return;
        QuietErrors quiet;
        for (auto& [key, d] : instruments_) d.close_all();
        end_time_.close();
        text_type_.close();
        kind_type_.close();
        if (entry_ >= 0) H5Gclose(entry_);
        entry_ = H5I_INVALID_HID;
        const hid_t file = file_;
        file_ = H5I_INVALID_HID;
        errno = 0;
        if (H5Fclose(file) < 0) fail("close the file");
    }

private:
    void create() {
        const hid_t access = H5Pcreate(H5P_FILE_ACCESS);
        H5Pset_fclose_degree(access, H5F_CLOSE_STRONG);  // closing the file closes what is open in it
        errno = 0;
        file_ = H5Fcreate(path_.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, access);
        H5Pclose(access);
        if (file_ < 0) fail("create the file");
        text_type_ = string_type(kTimeText);
        kind_type_ = string_type(kKindText);
        string_attribute(file_, "NX_class", "NXroot");
        string_attribute(file_, "creator", "kavri");
        string_attribute(file_, "file_name", path_);
        string_attribute(file_, "file_time", iso8601_utc(WallClock::now()));
        string_attribute(file_, "default", "entry");
        entry_ = H5Gcreate2(file_, "entry", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        if (entry_ < 0) fail("create /entry");
        string_attribute(entry_, "NX_class", "NXentry");
        flush();
    }

    // After a failed create: let go of what is open, reporting nothing.
    void abandon() {
        text_type_.close();
        kind_type_.close();
        if (entry_ >= 0) H5Gclose(entry_);
        if (file_ >= 0) H5Fclose(file_);
        entry_ = file_ = H5I_INVALID_HID;
    }

    [[noreturn]] void fail(const std::string& what) const {
        const int error = errno;
        throw std::runtime_error("cannot write " + path_ + ": " +
                                 (error != 0 ? std::string(std::strerror(error)) : "HDF5 could not " + what));
    }

    static Object string_type(std::size_t size) {
        Object t{H5Tcopy(H5T_C_S1)};
        H5Tset_size(t.id, size);
        H5Tset_strpad(t.id, H5T_STR_NULLPAD);
        return t;
    }

    static std::string fixed_text(const std::string& text, std::size_t size) {
        std::string out = text.substr(0, size);
        out.resize(size, '\0');
        return out;
    }

    static std::size_t row_width(const SpectrumRecord& r) {
        const std::size_t pixels = static_cast<std::size_t>(std::max(r.instrument->pixel_count, 0));
        return std::max<std::size_t>({pixels, r.instrument->wavelengths_nm.size(), r.values.size(), std::size_t{1}});
    }

    void string_attribute(hid_t object, const char* name, const std::string& value) {
        Object type = string_type(std::max<std::size_t>(value.size(), 1));
        const hid_t space = H5Screate(H5S_SCALAR);
        const hid_t attribute = H5Acreate2(object, name, type.id, space, H5P_DEFAULT, H5P_DEFAULT);
        const bool ok = attribute >= 0 && H5Awrite(attribute, type.id, fixed_text(value, H5Tget_size(type.id)).data()) >= 0;
        if (attribute >= 0) H5Aclose(attribute);
        H5Sclose(space);
        type.close();
        if (!ok) fail(std::string("write the attribute ") + name);
    }

    // An attribute holding a list of texts (NXdata's axes).
    void string_list_attribute(hid_t object, const char* name, const std::vector<std::string>& values) {
        std::size_t width = 1;
        for (const auto& v : values) width = std::max(width, v.size());
        Object type = string_type(width);
        std::string packed;
        for (const auto& v : values) packed += fixed_text(v, width);
        const hsize_t count = values.size();
        const hid_t space = H5Screate_simple(1, &count, nullptr);
        const hid_t attribute = H5Acreate2(object, name, type.id, space, H5P_DEFAULT, H5P_DEFAULT);
        const bool ok = attribute >= 0 && H5Awrite(attribute, type.id, packed.data()) >= 0;
        if (attribute >= 0) H5Aclose(attribute);
        H5Sclose(space);
        type.close();
        if (!ok) fail(std::string("write the attribute ") + name);
    }

    void int_attribute(hid_t object, const char* name, int value) {
        const hid_t space = H5Screate(H5S_SCALAR);
        const hid_t attribute = H5Acreate2(object, name, H5T_NATIVE_INT, space, H5P_DEFAULT, H5P_DEFAULT);
        const bool ok = attribute >= 0 && H5Awrite(attribute, H5T_NATIVE_INT, &value) >= 0;
        if (attribute >= 0) H5Aclose(attribute);
        H5Sclose(space);
        if (!ok) fail(std::string("write the attribute ") + name);
    }

    // A scalar dataset; answers it open when `keep`, for rewriting later.
    Object scalar(hid_t parent, const char* name, hid_t type, const void* value, bool keep = false) {
        const hid_t space = H5Screate(H5S_SCALAR);
        Object d{H5Dcreate2(parent, name, type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT)};
        H5Sclose(space);
        if (d.id < 0 || H5Dwrite(d.id, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, value) < 0) {
            d.close();
            fail(std::string("write ") + name);
        }
        if (!keep) d.close();
        return d;
    }

    Object scalar_text(hid_t parent, const char* name, const std::string& value, bool keep = false) {
        const std::string fixed = fixed_text(value, kTimeText);
        return scalar(parent, name, text_type_.id, fixed.data(), keep);
    }

    void set_end_time(const std::string& value) {
        if (end_time_.id < 0) {
            end_time_ = scalar_text(entry_, "end_time", value, true);
            return;
        }
        const std::string fixed = fixed_text(value, kTimeText);
        if (H5Dwrite(end_time_.id, text_type_.id, H5S_ALL, H5S_ALL, H5P_DEFAULT, fixed.data()) < 0)
            fail("write end_time");
    }

    // A dataset of rows of `width` values, empty and growing along its first dimension.
    Object growing(hid_t parent, const char* name, hid_t type, std::size_t width = 0) {
        const int rank = width > 0 ? 2 : 1;
        const hsize_t dims[2] = {0, width};
        const hsize_t max[2] = {H5S_UNLIMITED, width};
        const hsize_t chunk[2] = {hsize_t{width > 0 ? 1u : 256u}, width};
        const hid_t space = H5Screate_simple(rank, dims, max);
        const hid_t create = H5Pcreate(H5P_DATASET_CREATE);
        H5Pset_chunk(create, rank, chunk);
        Object d{H5Dcreate2(parent, name, type, space, H5P_DEFAULT, create, H5P_DEFAULT)};
        H5Pclose(create);
        H5Sclose(space);
        if (d.id < 0) fail(std::string("create ") + name);
        return d;
    }

    void append(Object& dataset, hid_t type, const void* data, hsize_t row, std::size_t width = 0) {
        const int rank = width > 0 ? 2 : 1;
        const hsize_t size[2] = {row + 1, width};
        const hsize_t start[2] = {row, 0};
        const hsize_t count[2] = {1, width};
        errno = 0;
        if (H5Dset_extent(dataset.id, size) < 0) fail("extend a dataset");
        const hid_t file_space = H5Dget_space(dataset.id);
        const hid_t memory_space = H5Screate_simple(rank, count, nullptr);
        H5Sselect_hyperslab(file_space, H5S_SELECT_SET, start, nullptr, count, nullptr);
        const herr_t written = H5Dwrite(dataset.id, type, memory_space, file_space, H5P_DEFAULT, data);
        H5Sclose(memory_space);
        H5Sclose(file_space);
        if (written < 0) fail("write a spectrum");
    }

    // Fills `d`; on a failure what is open in it stays there for the caller to close.
    void create_instrument(InstrumentData& d, const std::string& key, const SpectrumRecord& r) {
        const InstrumentInfo& in = *r.instrument;
        d.pixels = row_width(r);

        const std::string instrument_name = "instrument_" + key;
        Object instrument{H5Gcreate2(entry_, instrument_name.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT)};
        if (instrument.id < 0) fail("create " + instrument_name);
        try {
            string_attribute(instrument.id, "NX_class", "NXinstrument");
            text_dataset(instrument.id, "name", in.model);
            text_dataset(instrument.id, "serial_number", in.serial_number);
            text_dataset(instrument.id, "family", in.family);
            const int index = in.index;
            scalar(instrument.id, "device_index", H5T_NATIVE_INT, &index);
        } catch (...) {
            instrument.close();
            throw;
        }
        instrument.close();

        const std::string data_name = "data_" + key;
        d.group.id = H5Gcreate2(entry_, data_name.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        if (d.group.id < 0) fail("create " + data_name);
        const hid_t g = d.group.id;
        string_attribute(g, "NX_class", "NXdata");
        string_attribute(g, "signal", "values");
        const bool by_pixel = !in.calibrated();
        string_list_attribute(g, "axes", {"sequence", by_pixel ? "pixel" : "wavelength"});
        int_attribute(g, "sequence_indices", 0);
        int_attribute(g, by_pixel ? "pixel_indices" : "wavelength_indices", 1);
        string_attribute(g, "instrument", instrument_name);
        std::string warning = in.calibration_problem;
        for (const auto& note : in.notes) warning += (warning.empty() ? "" : "; ") + note;
        if (!warning.empty()) string_attribute(g, "warning", warning);

        std::vector<double> x(d.pixels);
        for (std::size_t i = 0; i < d.pixels; ++i) x[i] = x_at(r, i);
        const hsize_t width = d.pixels;
        const hid_t space = H5Screate_simple(1, &width, nullptr);
        Object axis{H5Dcreate2(g, by_pixel ? "pixel" : "wavelength", H5T_NATIVE_DOUBLE, space, H5P_DEFAULT,
                               H5P_DEFAULT, H5P_DEFAULT)};
        H5Sclose(space);
        if (axis.id < 0 || H5Dwrite(axis.id, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, x.data()) < 0) {
            axis.close();
            fail("write the wavelengths");
        }
        string_attribute(axis.id, "units", by_pixel ? "pixel" : "nm");
        string_attribute(axis.id, "long_name", by_pixel ? "pixel number (calibration unusable)" : "wavelength (nm)");
        axis.close();

        d.values = growing(g, "values", H5T_NATIVE_DOUBLE, d.pixels);
        const bool counts = r.kind != "transmittance" && r.kind != "absorbance";
        string_attribute(d.values.id, "units", counts ? "counts" : "");
        string_attribute(d.values.id, "long_name", counts ? "counts" : r.kind);
        d.sequence = growing(g, "sequence", H5T_NATIVE_UINT64);
        d.started = growing(g, "started", text_type_.id);
        d.ended = growing(g, "ended", text_type_.id);
        d.integration = growing(g, "integration_time_us", H5T_NATIVE_INT);
        string_attribute(d.integration.id, "units", "us");
        d.averages = growing(g, "averages", H5T_NATIVE_INT);
        d.boxcar = growing(g, "boxcar", H5T_NATIVE_INT);
        d.kind = growing(g, "kind", kind_type_.id);
        d.status = growing(g, "status", H5T_NATIVE_INT);
        d.complete = growing(g, "complete", H5T_NATIVE_UINT8);
        if (keep_raw_) {
            d.raw = growing(g, "raw_counts", H5T_NATIVE_DOUBLE, d.pixels);
            string_attribute(d.raw.id, "units", "counts");
            string_attribute(d.raw.id, "long_name", "counts before corrections");
        }

        if (instruments_.empty()) string_attribute(entry_, "default", data_name);
    }

    // A dark or reference spectrum and what names it, as a group of its own.
    void correction_group(hid_t parent, const char* name, const CorrectionSpectrum& c) {
        Object group{H5Gcreate2(parent, name, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT)};
        if (group.id < 0) fail(std::string("create ") + name);
        try {
            string_attribute(group.id, "NX_class", "NXcollection");
            const hsize_t width = c.values.size();
            const hid_t space = H5Screate_simple(1, &width, nullptr);
            Object values{H5Dcreate2(group.id, "values", H5T_NATIVE_DOUBLE, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT)};
            H5Sclose(space);
            if (values.id < 0 || H5Dwrite(values.id, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, c.values.data()) < 0) {
                values.close();
                fail(std::string("write the ") + name + " spectrum");
            }
            string_attribute(values.id, "units", "counts");
            values.close();
            for (const auto& field : correction_fields(c)) {
                if (field.number && !field.value.empty()) {
                    const long long number = std::stoll(field.value);
                    scalar(group.id, field.name, H5T_NATIVE_LLONG, &number);
                } else {
                    text_dataset(group.id, field.name, field.value);
                }
            }
        } catch (...) {
            group.close();
            throw;
        }
        group.close();
    }

    void text_dataset(hid_t parent, const char* name, const std::string& value) {
        Object type = string_type(std::max<std::size_t>(value.size(), 1));
        const std::string fixed = fixed_text(value, H5Tget_size(type.id));
        scalar(parent, name, type.id, fixed.data());
        type.close();
    }

    int descriptor() const {
        int* handle = nullptr;
        if (H5Fget_vfd_handle(file_, H5P_DEFAULT, reinterpret_cast<void**>(&handle)) < 0 || handle == nullptr)
            return -1;
        return *handle;
    }

    static std::string directory_of(const std::string& path) {
        const std::size_t slash = path.rfind('/');
        return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    }

    void check_room_at(const std::string& directory, unsigned long long needed) const {
        struct statvfs fs {};
        if (statvfs(directory.c_str(), &fs) != 0) return;  // cannot tell: let the write say
        refuse_unless_room(fs, needed);
    }

    void check_room(unsigned long long needed) {
        struct statvfs fs {};
        const int fd = descriptor();
        if (fd < 0 || fstatvfs(fd, &fs) != 0) return;  // cannot tell: let the write say
        refuse_unless_room(fs, needed);
    }

    void refuse_unless_room(const struct statvfs& fs, unsigned long long needed) const {
        const unsigned long long room = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
        if (room < needed)
            throw std::runtime_error("cannot write " + path_ + ": " + std::strerror(ENOSPC) + " (" +
                                     std::to_string(room) + " bytes free, a spectrum needs about " +
                                     std::to_string(needed) + ")");
    }

    void flush() {
        errno = 0;
        if (H5Fflush(file_, H5F_SCOPE_GLOBAL) < 0) fail("flush the file");
        if (sync_) {
            const int fd = descriptor();
            if (fd >= 0 && fdatasync(fd) != 0) fail("sync the file");
        }
    }

    std::string path_;
    bool sync_ = false;
    bool keep_raw_ = false;
    hid_t file_ = H5I_INVALID_HID;
    hid_t entry_ = H5I_INVALID_HID;
    Object text_type_, kind_type_, end_time_;
    bool have_start_ = false;
    std::map<std::string, InstrumentData> instruments_;
};

}  // namespace

std::unique_ptr<RecordWriter> make_hdf5_writer(const std::string& path, const WriterOptions& options) {
    return std::make_unique<Hdf5Writer>(path, options);
}

}  // namespace kavri::acquisition
