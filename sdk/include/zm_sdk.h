// SDK: the one object through which a program uses the library.
//
// This header includes the shared value types only; everything else lives
// behind SDK::Impl.
//
// Threads: an SDK has no locks. Calls on one SDK must not overlap (setImage
// replaces the current image, and models are created on first use without
// synchronisation). Different SDK objects may be used on different threads;
// they share only the console output and OpenCV's global thread count and
// log level, which the last constructed SDK set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zm_types.h"

namespace Zomerlin {

// A caller's buffer for an aligned face chip: `width` x `height` pixels of 3
// bytes (RGB), rows packed, at `data`.
struct FaceChipBuffer {
    unsigned char* data = nullptr;
    int width = 0;
    int height = 0;
};

class SDK {
public:
    // Same as SDK(ConfigurationOptions()).
    SDK();
    // Copies `options`, chooses the thread count, creates the logger and the
    // models that options.initialize_module asks for.
    //
    // Environment, read here:
    //   OMP_NUM_THREADS  a value W read as a formatted unsigned extraction
    //                    (" 3", "3x" give 3) is used when 0 < W < the number
    //                    of CPUs the process may use; otherwise that number:
    //                    the CPUs of its affinity mask (taskset, a
    //                    container's CPU set), lowered to its cgroup's CPU
    //                    quota where one is set.
    //   ZM_LOG_LEVEL     "TRACE", "DEBUG", "INFO", "WARN", "ERROR" or "OFF"
    //                    (exact case); anything else means INFO. OpenCV's
    //                    own log level becomes the quieter of this and its
    //                    own (OPENCV_LOG_LEVEL), so "OFF" silences it too.
    // Log lines go to standard output, one logger per SDK.
    //
    // Throws std::runtime_error "SDK has not been built with GPU support. Please
    // download the GPU enabled SDK, or disable the GPU flag" when either flag
    // of options.enable_GPU is set (before anything is logged), "The models
    // path must not contain a NUL character" when options.models_path holds
    // one (likewise before anything is logged: every model file name would be
    // cut off there), and whatever an eagerly created model throws when it
    // cannot load. A missing recognition model file only logs a notice here;
    // the error comes when the recognizer is first used.
    explicit SDK(const ConfigurationOptions& options);
    ~SDK();
    SDK(const SDK&) = delete;
    SDK& operator=(const SDK&) = delete;

    // "0.33.13848": "0.33", ".", the build number.
    static std::string getVersion();

    // Every setImage form stores the SDK's own 8-bit RGB copy of the pixels
    // (the caller may reuse its buffer at once), and leaves the previous image
    // in place when it fails, whether by a returned code or by an exception.

    // Decodes an encoded image in colour, in memory only: JPEG, PNG, BMP,
    // TIFF, WebP, JPEG 2000, PBM/PGM/PPM and PAM, told by their first bytes.
    // Grey images become three equal channels, alpha is dropped, EXIF
    // orientation is applied.
    // Returns FAILED (logging an error line) for an empty buffer;
    // UNSUPPORTED_IMAGE_FORMAT (logging a warning) for a format that OpenCV
    // decodes only from a file (Radiance HDR, PFM, OpenEXR, Sun raster,
    // DICOM, NITF, DTED: it would write the bytes to a temporary file first;
    // the path form reads them); FAILED without a log line when the bytes are
    // of no such format or cannot be decoded; else NO_ERROR. Nothing is
    // written anywhere.
    ErrorCode setImage(const std::vector<unsigned char>& encodedImage);

    // Raw pixels, rows packed (row length = width x bytes per pixel; `stride`
    // is accepted and ignored). The buffer must hold at least
    //   bgr, rgb: width*3*height   bgra, rgba: width*4*height   gray: width*height
    //   yuv_i420, yuv_nv12: width * trunc(height*1.5), the Y plane of `height`
    //   rows followed by the chroma rows; width and height describe the image.
    // Nothing checks the buffer's size: the caller must respect this.
    // Returns FAILED (logging an error line) when `data` is null and
    // UNSUPPORTED_IMAGE_FORMAT for a colour code outside ColorCode.
    // Throws cv::Exception (a std::exception) for a zero width or height, and
    // for an odd width or height with the two YUV codes.
    ErrorCode setImage(unsigned char* data, std::uint16_t width, std::uint16_t height, ColorCode colorCode,
                       int stride = 0);

    // Reads an image file in colour, like the encoded form; the path is used
    // as given (relative to the working directory; "~" is not expanded).
    // Returns FILE_READ_FAIL when the file is missing, unreadable or of an
    // unknown format, or the path holds a NUL character, else NO_ERROR. Images with sides above 65,535 pixels
    // are kept whole.
    ErrorCode setImage(const std::string& imagePath);

    // Size of the current image: width, height, channels (always 3),
    // is_GPU_image false. Throws std::runtime_error "Error, must set image
    // before calling SDK::getImageProperties" (and logs it) when no image has
    // been set.
    ImageProperties getImageProperties();

    // Runs the face detector (created on first use) on the current image.
    // found = false and `face` untouched when there is no face, no image, or
    // the image is too small for the detector (shorter side under 20 pixels);
    // otherwise found = true and `face` = the widest face, the one with the
    // higher score among equally wide faces.
    void detectLargestFace(FaceBoxAndLandmarks& face, bool& found);

    // Every face of the current image with its box and five landmarks, in
    // descending order of score. Empty when none is found, when there is no
    // image or when the image is too small for the detector: detection never
    // reports an error.
    std::vector<FaceBoxAndLandmarks> detectFaces();

    // ---- Face operations. Each works on the current image as it is at the
    // call: before the first setImage that is an empty image, on which the
    // image-reading operations return FAILED. Chips are 8-bit RGB, rows
    // packed; every operation that reads a chip reads the standard 112 x 112
    // chip (kFaceChipBytes bytes). Operations that need the face recognizer
    // or the landmark detector create it on first use and throw what its
    // constructor throws (a missing model file: std::runtime_error "Unable to
    // open model file (...)"), leaving it to be tried again by the next call.

    // Aligns `face` into a caller's buffer of buffer.width x buffer.height
    // pixels (3 bytes each, rows packed). The call writes the chip that
    // alignedFaceSize(margins, scale) gives, the size the vector form
    // returns, so the buffer's sides must be exactly those. The standard chip
    // (margins 0, scale 1) is the one recognition and the other models read.
    // Returns FAILED, writing nothing and logging a warning that names both
    // sizes, when buffer.data is null, the chip is not usable or its sides
    // differ from the buffer's; FAILED when the alignment fails (no transform
    // from the landmarks, fewer than five landmarks, no image).
    ErrorCode extractAlignedFace(const FaceBoxAndLandmarks& face, const FaceChipBuffer& buffer, int margin_left = 0,
                                 int margin_top = 0, int margin_right = 0, int margin_bottom = 0,
                                 float scale = 1.0f);
    // The same into a buffer sized by the documented formula, width =
    // int((112 + margin_left + margin_right) * scale) and height likewise,
    // evaluated in double (formulaSizedChipBuffer): where the chip is a pixel
    // larger or smaller than that (scale 2.05 with margins 4 gives a chip of
    // 246 pixels, the formula 245), the call refuses as above rather than
    // write past, or shear, the caller's buffer. Give the buffer's sides
    // (the form above) to use such a scale.
    ErrorCode extractAlignedFace(const FaceBoxAndLandmarks& face, unsigned char* buffer, int margin_left = 0,
                                 int margin_top = 0, int margin_right = 0, int margin_bottom = 0, float scale = 1.0f);
    // The same into `chip`, which becomes width x height x 3 bytes
    // (alignedFaceSize), zero where the alignment wrote nothing: all of it
    // when the alignment fails. Sizes that the formula alone would compute
    // otherwise are taken as alignedFaceSize gives them. Returns FAILED with
    // `chip` emptied when the size is not usable.
    ErrorCode extractAlignedFace(const FaceBoxAndLandmarks& face, std::vector<unsigned char>& chip,
                                 int margin_left = 0, int margin_top = 0, int margin_right = 0, int margin_bottom = 0,
                                 float scale = 1.0f);

    // Sets the faceprint's sdk_version, model_name and model_options (so
    // they are set whatever the network does), then replaces its
    // feature_vector with that of the standard chip at `chip`. Returns the
    // recognizer's code, FAILED for a null `chip` (feature_vector unchanged).
    ErrorCode getFaceFeatureVector(unsigned char* chip, Faceprint& faceprint);
    // Aligns a standard chip of `face` into a buffer of its own and computes
    // its faceprint as above. When the alignment fails its code is returned
    // and `faceprint` is untouched.
    ErrorCode getFaceFeatureVector(const FaceBoxAndLandmarks& face, Faceprint& faceprint);
    // Replaces `faceprints` with one faceprint per chip, in order, each made
    // as getFaceFeatureVector(chip) makes it; a chip's own code is dropped
    // (its faceprint then keeps an empty vector). Always NO_ERROR. An empty
    // list creates no recognizer.
    ErrorCode getFaceFeatureVectors(const std::vector<unsigned char*>& chips, std::vector<Faceprint>& faceprints);
    // The faceprint of the largest face of the current image (see
    // detectLargestFace). `faceprint` starts as a default one (empty vector
    // and texts) and `found` false. NO_FACE_IN_FRAME without a face; else
    // the alignment's code when it fails, else getFaceFeatureVector's code.
    ErrorCode getLargestFaceFeatureVector(Faceprint& faceprint, bool& found);

    // Compares two faceprints: `similarity` is the dot product of their
    // vectors (packed 16-bit values when `first` says compression), values
    // above 1 reported as 1; `match_probability` the similarity calibrated by
    // the row of `first`'s model. Both start at 0 and stay 0 on FAILED:
    // vectors of different byte lengths, or a similarity that is not a number
    // (a vector holding NaN). Throws std::runtime_error "Unsupported model
    // name: <name>" for an unknown model_name of `first`, before comparing;
    // `second`'s name is not read.
    static ErrorCode getSimilarity(const Faceprint& first, const Faceprint& second, float& match_probability,
                                   float& similarity);

    // The 106 landmarks of `face` in pixels of the current image; the
    // landmark detector's code (FAILED leaves `landmarks` untouched).
    ErrorCode getFaceLandmarks(const FaceBoxAndLandmarks& face, FaceLandmarks106& landmarks);

    // Head pose of `face` in the current image, in radians. The three angles
    // start at 0 and stay 0 on FAILED (no image, fewer than five landmarks,
    // no pose solution). Creates no model.
    ErrorCode estimateHeadOrientation(const FaceBoxAndLandmarks& face, float& yaw, float& pitch, float& roll);

    // Sharpness of the standard chip at `chip`, in (0, 1); 0.999 is the
    // suggested threshold for enrollment images. A chip without contrast
    // (black, as for a face that cannot be aligned) scores about 4.9e-14,
    // the bottom of the scale. `quality` starts at 0;
    // FAILED for a null `chip`. Creates the recognizer (whose model must load).
    ErrorCode estimateFaceImageQuality(unsigned char* chip, float& quality);

    // Writes the RGB image at `image` (height rows of width pixels, packed)
    // as the JPEG file `filepath` + ".jpg", replacing it. Returns FAILED,
    // logging a warning, when `image` is null, a side is 0 or above 65,500
    // (JPEG's limit), or the file cannot be written.
    ErrorCode saveFaceImage(unsigned char* image, const std::string& filepath, std::uint32_t height = 112,
                            std::uint32_t width = 112);

    // ---- Attributes, objects and pose. Each works on the current image as
    // it is at the call. Operations that need a model create it on first use
    // and throw what its constructor throws (a missing model file:
    // std::runtime_error "Unable to open model file (...)"), leaving it to be
    // tried again by the next call. The mask, glasses and passive spoof
    // models are only ever created here, never by initialize_module.

    // The class name of `label` ("background" ... "tvmonitor"); throws
    // std::runtime_error "Unexpected object class encountered!" for a value
    // outside ObjectLabel.
    static std::string getObjectLabelString(ObjectLabel label);

    // The objects of the current image as the object detector (created
    // first) gives them, in its order and in pixels of the image. Empty when
    // no image has been set.
    std::vector<BoundingBox> detectObjects();

    // One list of 17 joints per "person" box of `boxes`, in box order, in
    // pixels of the current image; boxes of other classes add nothing. Each
    // person is cut with a margin (personCrop in the facade's internals),
    // white where the crop reaches past the image, and the crop is also
    // written to "tmp.jpg" in the working directory, replacing it (written
    // under a unique name beside it first, then renamed; a failed write is
    // only logged). A degenerate person box (a value not finite, no part of
    // the box inside the image, or a crop side beyond 65,500 pixels) gives an
    // empty list and runs no network. Throws
    // std::runtime_error "Unexpected object class encountered!" for a label
    // outside ObjectLabel before anything is cut or written. Creates the pose
    // estimator only for a person box that is not degenerate.
    std::vector<std::vector<Landmark>> estimatePose(const std::vector<BoundingBox>& boxes);

    // Draws each list of joints (from estimatePose) onto a copy of the
    // current image (lines and circles of the joints scoring at least 0.2)
    // and writes it as the JPEG file `filepath` + ".jpg", replacing it. An
    // empty `landmarks` writes the plain image and creates no model. Returns
    // FAILED, logging a warning, when the file cannot be written. Throws
    // std::runtime_error "Error, must set image before calling SDK::drawPose"
    // (and logs it) when no image has been set.
    ErrorCode drawPose(const std::string& filepath, const std::vector<std::vector<Landmark>>& landmarks);

    // Whether the eyes of `face` are closed. `state` starts with both flags
    // false and the numbers 0, and keeps that on any failure but the blink
    // model's own. Returns the first failure of: head orientation (FAILED);
    // a yaw beyond 45 degrees either side, or not a number
    // (EXTREME_FACE_ANGLE, with a debug line; exactly 45 passes); the 106
    // landmarks; the blink model (created after the landmarks).
    ErrorCode detectBlink(const FaceBoxAndLandmarks& face, BlinkState& state);

    // Whether the face box's area suits the active spoof stage in an image
    // of `properties` (only its height is read): NO_ERROR, FACE_TOO_FAR or
    // FACE_TOO_CLOSE.
    ErrorCode checkSpoofImageFaceSize(const FaceBoxAndLandmarks& face, ImageProperties properties,
                                      ActiveSpoofStage stage);

    // Compares the 106 landmarks of a near and a far capture of one face:
    // `score` the ratio of their proportions, `label` REAL when it is above
    // 1.05. Always NO_ERROR.
    ErrorCode detectActiveSpoof(const FaceLandmarks106& nearLandmarks, const FaceLandmarks106& farLandmarks,
                                float& score, SpoofLabel& label);

    // The passive spoof check of `face` on its standard chip: `label` FAKE
    // when `threshold` >= `score`, else REAL. `label` starts as REAL and
    // `score` as 0 and both stay so on a failure: the alignment's code, the
    // spoof model's FAILED, or FAILED for a score that is not finite.
    ErrorCode detectSpoof(const FaceBoxAndLandmarks& face, float threshold, SpoofLabel& label, float& score);

    // Whether `face` wears a mask, on its standard chip. `label` starts as
    // NO_MASK; the alignment's code when it fails (no model is created), else
    // the mask model's.
    ErrorCode detectMask(const FaceBoxAndLandmarks& face, MaskLabel& label);

    // Whether `face` wears glasses, on its standard chip; a score above 0
    // means glasses. `label` starts as NO_GLASSES and `score` as 0; the
    // alignment's code when it fails (no model is created), else the glasses
    // model's.
    ErrorCode detectGlasses(const FaceBoxAndLandmarks& face, GlassesLabel& label, float& score);

    // The faceprint's JSON text and back (format and failures:
    // faceprint_json.h of the identity module). jsonToFaceprint returns
    // FAILED, `faceprint` unchanged, for a text that lacks a member or holds
    // an unusable vector, and throws for malformed JSON.
    static std::string faceprintToJson(const Faceprint& faceprint);
    static ErrorCode jsonToFaceprint(const std::string& json, Faceprint& faceprint);

    // ---- Collections and identification. Every operation below except
    // createDatabaseConnection under dbms NONE, identifyTopCandidates with 0
    // candidates and batchIdentifyTopCandidate of no probes is carried out by
    // the process-wide matcher, which the first SDK to reach it creates with
    // its own options (dbms, encryption and key, vector compression, model)
    // and logger; every later SDK, whatever its options, uses that matcher,
    // its store and its loaded collection (an SDK whose options differ logs
    // a warning the first time it reaches it). Codes come from the matcher
    // unless stated; its exceptions pass through unchanged (std::runtime_error
    // for no database or no loaded collection, and for a faceprint that does
    // not fit the collection).
    //
    // Texts that become stored keys must be valid UTF-8 (collection names
    // given to createCollection and createLoadCollection, identities given to
    // enrollFaceprint): otherwise std::runtime_error before the matcher is
    // reached, so reading them back (names, identities JSON) cannot fail.

    // NO_ERROR at once, reaching nothing, when this SDK's dbms is NONE (the
    // memory-only store needs no connection). Otherwise the matcher's
    // connection (SQLite: the database file path; PostgreSQL: the client
    // library's keyword=value connection text), which empties its memory.
    ErrorCode createDatabaseConnection(const std::string& connection);
    // Throws std::runtime_error "Collection name cannot be empty" for an
    // empty name, before the matcher is reached. An existing collection is
    // left as it is (NO_ERROR).
    ErrorCode createCollection(const std::string& name);
    ErrorCode loadCollection(const std::string& name);
    // createCollection's matcher call (no empty-name check), then, only when
    // that gave NO_ERROR, loadCollection.
    ErrorCode createLoadCollection(const std::string& name);
    ErrorCode deleteCollection(const std::string& name);
    ErrorCode removeByUUID(const std::string& UUID);
    // `numRemoved`: how many faceprints of the identity were removed (0 first).
    ErrorCode removeByIdentity(const std::string& identity, unsigned int& numRemoved);
    // `names` is replaced by the store's collection names, in its order.
    ErrorCode getCollectionNames(std::vector<std::string>& names);
    // `metadata` is reset to a value-initialised record, then filled by the
    // matcher (loaded or unloaded collection).
    ErrorCode getCollectionMetadata(const std::string& name, CollectionMetadata& metadata);
    // `json` becomes the collection's identities as JSON text: an object from
    // each identity (keys in byte order) to the array of its UUIDs in the
    // order the matcher's unordered multimap gives them (which need not be
    // enrolment order once an identity has three or more),
    // indented by 2 spaces, non-ASCII characters written
    // as they are; "null" when there is no faceprint or no such collection
    // (NO_COLLECTION_FOUND).
    ErrorCode getCollectionIdentities(const std::string& name, std::string& json);
    // Enrols `faceprint` under `identity` in the loaded collection; `UUID`
    // becomes the new faceprint's UUID ("" when nothing was enrolled).
    // Throws std::runtime_error for an empty feature vector (before the
    // matcher is reached) and for an identity that is not valid UTF-8.
    ErrorCode enrollFaceprint(const Faceprint& faceprint, const std::string& identity, std::string& UUID);

    // The identification operations first check each probe, before the
    // matcher is reached: an unknown model_name throws std::runtime_error
    // "Unsupported model name: <name>", an empty feature vector throws
    // std::runtime_error. A found candidate carries its similarity and its
    // match probability (the calibration of getSimilarity, by the probe's
    // model); a candidate that found nothing has both at 0.

    // The best candidate above `threshold`. When found is false the
    // candidate's identity and UUID are left as they were.
    ErrorCode identifyTopCandidate(const Faceprint& probe, Candidate& candidate, bool& found, float threshold);
    // Up to `numCandidates` candidates of different identities, in descending
    // similarity; `candidates` is emptied first. 0 candidates: FAILED (logged
    // at error level), found false, nothing else checked or reached.
    // A code other than NO_ERROR leaves the list as the matcher left it.
    ErrorCode identifyTopCandidates(const Faceprint& probe, std::vector<Candidate>& candidates, bool& found,
                                    unsigned int numCandidates, float threshold);
    // The best candidate of each probe, each the one identifyTopCandidate
    // would give it: `candidates` and `found` are replaced by one entry per
    // probe, in order. Every probe is checked before the first search; then
    // the probes are searched together on the calling thread under one
    // shared lock: all probes of one kind (plain floats, packed 16-bit
    // values, or packed with early stopping; probes that fit one collection
    // are of one kind) share one pass over the loaded collection, compared a block
    // of probes at a time with each block of rows while it is in cache, so a
    // batch costs far less than as many single searches. The per-probe codes
    // are dropped: always NO_ERROR unless something throws.
    ErrorCode batchIdentifyTopCandidate(const std::vector<Faceprint>& probes, std::vector<Candidate>& candidates,
                                        std::vector<bool>& found, float threshold);

    class Impl;

private:
    std::unique_ptr<Impl> impl;
};

// Bytes the raw setImage form reads for this geometry: the table in its
// comment, e.g. width * trunc(height * 1.5) for the YUV codes. 0 for a colour
// code outside ColorCode.
std::size_t rawImageSize(std::uint16_t width, std::uint16_t height, ColorCode colorCode);

// The size of an aligned face chip with margins (in chip pixels) and scale:
// width = trunc(float(112 + margin_left + margin_right) * scale), the sum
// taken in 64 bits and converted to float, the product in float; height
// likewise with the top and bottom margins.
struct AlignedFaceSize {
    int width = 0;   // 0 unless usable
    int height = 0;  // 0 unless usable
    // Both sides from 1 to 32,766 (what the warp can write).
    bool usable = false;
    // The documented formula int((112 + margin_left + margin_right) * scale),
    // evaluated in double, gives the same sides: a buffer sized by that
    // formula holds exactly this chip only then (otherwise the chip is a
    // pixel wider or taller, or smaller).
    bool matchesFormula = false;
    std::size_t bytes() const { return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3; }
};
AlignedFaceSize alignedFaceSize(int margin_left, int margin_top, int margin_right, int margin_bottom, float scale);

// `scale` rounded to single precision, as a chip is cut (beyond float's
// range: an infinity of the same sign, which no usable size has).
float chipScale(double scale);

// The buffer at `data` as a caller sized it by the documented formula: width
// = int((112 + margin_left + margin_right) * scale), height likewise, the
// sum in 64 bits and the product in double with `scale` as the caller holds
// it (not rounded to float: Python's float is a double, and 0.29999999999
// gives 35 there where the chip is 36). A side outside 1 to 32,766, or a
// scale that is not a number, gives 0, which no chip has.
FaceChipBuffer formulaSizedChipBuffer(unsigned char* data, int margin_left, int margin_top, int margin_right,
                                      int margin_bottom, double scale);

}  // namespace Zomerlin
