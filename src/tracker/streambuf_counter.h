// An output stream buffer that stores nothing and counts what is written to
// it: the length of a text or an image without building it.
#pragma once

#include <cstdint>
#include <streambuf>

class streambuf_counter : public std::streambuf {
public:
    int64_t count() const { return count_; }

protected:
    std::streamsize xsputn(const char*, std::streamsize n) override {
        count_ += n;
        return n;
    }
    int_type overflow(int_type ch) override {
        if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
        ++count_;
        return ch;
    }
    pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
        if (!(which & std::ios_base::out) || (which & std::ios_base::in) || dir == std::ios_base::end)
            return pos_type(off_type(-1));
        if (dir == std::ios_base::beg) count_ = offset;
        else count_ += offset;
        return pos_type(count_);
    }
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override {
        if (!(which & std::ios_base::out) || (which & std::ios_base::in)) return pos_type(off_type(-1));
        count_ = off_type(position);
        return position;
    }

private:
    int64_t count_ = 0;
};
