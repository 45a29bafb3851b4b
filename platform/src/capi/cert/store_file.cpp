// Files of the system stores in the platform home: <home>/stores/<CurrentUser|LocalMachine>/<name>/
// holds one <sha1>.cer (DER) per certificate with its properties in <sha1>.prop, and one
// <sha1>.crl per CRL. A file that cannot be read is skipped with a trace line.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "capi/cert/file_write.h"
#include "capi/cert/store_impl.h"
#include "support/home.h"
#include "support/support.h"

namespace trv::capi {

namespace fs = std::filesystem;

namespace {

void trace_skip(const fs::path& file, const char* why) {
    static TSupportDbContext_* ctx = support_print_init(nullptr, "capi", 0, 0x7F);
    support_cprint_print_(ctx, "store file %s skipped: %s\n", "", __LINE__, __func__, file.c_str(),
                          why);
}

std::string hex(const BYTE* p, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s.push_back(kDigits[p[i] >> 4]);
        s.push_back(kDigits[p[i] & 15]);
    }
    return s;
}

bool read_file(const fs::path& file, Bytes& out) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return false;
    }
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    if (size < 0 || size > (64 << 20)) {
        return false;
    }
    in.seekg(0);
    out.resize(static_cast<size_t>(size));
    return size == 0 || static_cast<bool>(in.read(reinterpret_cast<char*>(out.data()), size));
}

// Written beside the target, then renamed over it, so a reader never sees half a file.
void write_file(const fs::path& file, const Bytes& data) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (!write_file_atomic(file.string(), data.data(), data.size())) {
        fail(CRYPT_E_FILE_ERROR);
    }
}

Bytes serialize_props(const PropertySet& props) {
    Bytes out;
    auto put32 = [&out](uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            out.push_back(static_cast<BYTE>(v >> (8 * i)));
        }
    };
    for (const auto& [id, value] : props.values) {
        put32(id);
        put32(static_cast<uint32_t>(value.size()));
        out.insert(out.end(), value.begin(), value.end());
    }
    return out;
}

bool parse_props(const Bytes& in, PropertySet& props) {
    size_t i = 0;
    auto get32 = [&](uint32_t& v) {
        if (in.size() - i < 4) {
            return false;
        }
        v = 0;
        for (int k = 0; k < 4; ++k) {
            v |= static_cast<uint32_t>(in[i + k]) << (8 * k);
        }
        i += 4;
        return true;
    };
    while (i < in.size()) {
        uint32_t id, len;
        if (!get32(id) || !get32(len) || in.size() - i < len) {
            return false;
        }
        props.values[id].assign(in.begin() + static_cast<long>(i),
                                in.begin() + static_cast<long>(i + len));
        i += len;
    }
    return true;
}

}  // namespace

std::string element_base(const ElementData& d) {
    return hex(d.sha1, 20);
}

void load_store_dir(StoreContent& content, const std::shared_ptr<StoreContent>& self) {
    std::error_code ec;
    if (!fs::is_directory(content.dir, ec)) {
        return;
    }
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(content.dir, ec)) {
        files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
        std::string ext = f.extension().string();
        bool isCert = ext == ".cer";
        if (!isCert && ext != ".crl") {
            continue;
        }
        Bytes bytes;
        if (!read_file(f, bytes)) {
            trace_skip(f, "cannot be read");
            continue;
        }
        Entry entry;
        try {
            entry.data = isCert ? parse_cert(bytes.data(), bytes.size())
                                : parse_crl(bytes.data(), bytes.size());
        } catch (const ATL::CAtlException&) {
            trace_skip(f, "not a DER certificate or CRL");
            continue;
        }
        entry.props = std::make_shared<PropertySet>();
        entry.props->owner = self;
        if (isCert) {
            fs::path pf = f;
            pf.replace_extension(".prop");
            Bytes pbytes;
            if (fs::exists(pf, ec)) {
                PropertySet loaded;
                if (!read_file(pf, pbytes) || !parse_props(pbytes, loaded)) {
                    trace_skip(pf, "malformed properties");
                } else {
                    entry.props->values = std::move(loaded.values);
                }
            }
        }
        entry.seq = content.nextSeq++;
        (isCert ? content.certs : content.crls).push_back(std::move(entry));
    }
}

void write_element(const StoreContent& content, const Entry& entry, bool isCrl) {
    fs::path base = fs::path(content.dir) / element_base(*entry.data);
    write_file(base.string() + (isCrl ? ".crl" : ".cer"), entry.data->encoded);
    if (!isCrl) {
        write_props(content, entry);
    }
}

void write_props(const StoreContent& content, const Entry& entry) {
    fs::path file = fs::path(content.dir) / (element_base(*entry.data) + ".prop");
    // Provider handles of this process never reach the disk.
    PropertySet kept;
    for (const auto& [id, value] : entry.props->values) {
        if (id != CERT_KEY_PROV_HANDLE_PROP_ID && id != CERT_KEY_CONTEXT_PROP_ID) {
            kept.values[id] = value;
        }
    }
    write_file(file, serialize_props(kept));
}

void remove_element(const StoreContent& content, const Entry& entry, bool isCrl) {
    std::error_code ec;
    fs::path base = fs::path(content.dir) / element_base(*entry.data);
    fs::remove(base.string() + (isCrl ? ".crl" : ".cer"), ec);
    if (!isCrl) {
        fs::remove(base.string() + ".prop", ec);
    }
}

}  // namespace trv::capi
