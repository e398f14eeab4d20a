// Exceptions of the zip archive reader: one class per mz_zip_error code
// (Zippy::ZipArchive::ThrowException picks it), all derived from
// Zippy::ZipException, which carries the message. Nothing is added by the
// subclasses; their type alone tells the cause.
#pragma once

#include <stdexcept>
#include <string>

namespace Zippy {

// Derives from std::runtime_error, so a handler for std::exception also catches every archive
// error, and what() returns the message.
class ZipException : public std::runtime_error {
public:
    explicit ZipException(const std::string& message) : std::runtime_error(message) {}
};

// Thrown for MZ_ZIP_UNDEFINED_ERROR, which translate returns for any zip library error code it
// does not list.
class ZipExceptionUndefined : public ZipException { public: using ZipException::ZipException; };
class ZipExceptionTooManyFiles : public ZipException { public: using ZipException::ZipException; };
// GetEntry throws this when an entry declares more than kMaxEntrySize bytes, before any data is
// read.
class ZipExceptionFileTooLarge : public ZipException { public: using ZipException::ZipException; };
// GetEntry throws this for any method other than stored (0) or deflated (8), and translate maps
// ZIP_ER_COMPNOTSUPP here.
class ZipExceptionUnsupportedMethod : public ZipException { public: using ZipException::ZipException; };
// Thrown for encrypted entries, and for the zip library's ZIP_ER_ENCRNOTSUPP and ZIP_ER_NOPASSWD.
class ZipExceptionUnsupportedEncryption : public ZipException { public: using ZipException::ZipException; };
class ZipExceptionUnsupportedFeature : public ZipException { public: using ZipException::ZipException; };
// Open throws this when the zip library answers NOZIP for a file of 22 bytes or more.
class ZipExceptionFailedFindingCentralDir : public ZipException { public: using ZipException::ZipException; };
// Open throws this for a file under 22 bytes, whether or not the zip library opened it.
class ZipExceptionNotAnArchive : public ZipException { public: using ZipException::ZipException; };
class ZipExceptionInvalidHeader : public ZipException { public: using ZipException::ZipException; };
class ZipExceptionMultidiskUnsupported : public ZipException { public: using ZipException::ZipException; };
class ZipExceptionDecompressionFailed : public ZipException { public: using ZipException::ZipException; };
class ZipExceptionCompressionFailed : public ZipException { public: using ZipException::ZipException; };
// GetEntry throws this when the bytes read run past the declared size or stop short of it, and
// translate maps ZIP_ER_EOF here.
class ZipExceptionUnexpectedDecompSize : public ZipException { public: using ZipException::ZipException; };
class ZipExceptionCrcCheckFailed : public ZipException { public: using ZipException::ZipException; };
class ZipExceptionUnsupportedCDirSize : public ZipException { public: using ZipException::ZipException; };
class ZipExceptionAllocFailed : public ZipException { public: using ZipException::ZipException; };
// Thrown when the path cannot be opened or is not a regular file, and for ZIP_ER_NOENT,
// ZIP_ER_OPEN and ZIP_ER_OPNOTSUPP.
class ZipExceptionFileOpenFailed : public ZipException { public: using ZipException::ZipException; };
class ZipExceptionFileCreateFailed : public ZipException { public: using ZipException::ZipException; };
class ZipExceptionFileWriteFailed : public ZipException { public: using ZipException::ZipException; };
class ZipExceptionFileReadFailed : public ZipException { public: using ZipException::ZipException; };
class ZipExceptionFileCloseFailed : public ZipException { public: using ZipException::ZipException; };
class ZipExceptionFileSeekFailed : public ZipException { public: using ZipException::ZipException; };
class ZipExceptionFileStatFailed : public ZipException { public: using ZipException::ZipException; };
// GetEntry throws this when called while no archive is open. The zip library's ZIP_ER_INVAL maps
// here too.
class ZipExceptionInvalidParameter : public ZipException { public: using ZipException::ZipException; };
class ZipExceptionInvalidFilename : public ZipException { public: using ZipException::ZipException; };
class ZipExceptionBufferTooSmall : public ZipException { public: using ZipException::ZipException; };
class ZipExceptionInternalError : public ZipException { public: using ZipException::ZipException; };
// GetEntry throws this when no entry has the requested name.
class ZipExceptionFileNotFound : public ZipException { public: using ZipException::ZipException; };
class ZipExceptionArchiveTooLarge : public ZipException { public: using ZipException::ZipException; };
class ZipExceptionValidationFailed : public ZipException { public: using ZipException::ZipException; };
class ZipExceptionWriteCallbackFailed : public ZipException { public: using ZipException::ZipException; };

}  // namespace Zippy
