// File names of the model archives read from ConfigurationOptions::models_path
// and of the download scripts that fetch them (the scripts are not part of
// this library; their names appear only in messages).
#pragma once

namespace Zomerlin {

inline constexpr const char* ZMV4_MODEL_NAME = "face_recognition_cpu_v4.zomerlin.enc";
inline constexpr const char* ZMV5_MODEL_NAME = "face_recognition_cpu_v5.zomerlin.enc";
inline constexpr const char* LITE_V2_MODEL_NAME = "face_recognition_cpu_lite_v2.zomerlin.enc";
inline constexpr const char* ZMV4_DOWNLOAD_NAME = "download_face_recognition_zmv4_cpu.sh";
inline constexpr const char* ZMV5_DOWNLOAD_NAME = "download_face_recognition_zmv5_cpu.sh";
inline constexpr const char* LITE_V2_DOWNLOAD_NAME = "download_face_recognition_lite_v2_cpu.sh";
inline constexpr const char* BODY_POSE_MODEL = "body_pose_estimator_v1.zomerlin.enc";
inline constexpr const char* BODY_POSE_DOWNLOAD_NAME = "download_body_pose_estimator.sh";
inline constexpr const char* OBJECT_DETECTOR_V1_MODEL_NAME = "object_detector_v1.zomerlin.enc";
inline constexpr const char* OBJECT_DETECTOR_V1_DOWNLOAD_NAME = "download_object_detector_v1.sh";
inline constexpr const char* BLINK_DETECTOR_V1_MODEL_NAME = "blink_detector_v1.zomerlin.enc";
inline constexpr const char* BLINK_DETECTOR_V1_DOWNLOAD_NAME = "download_blink_detector_v1.sh";
inline constexpr const char* SPOOF_MODEL_NAME = "spoof_v5.zomerlin.enc";
inline constexpr const char* FACE_LANDMARKS_V2_MODEL_NAME = "face_landmark_detector_v2.zomerlin.enc";
inline constexpr const char* FACE_LANDMARKS_V2_DOWNLOAD_NAME = "download_face_landmarks_v2.sh";
inline constexpr const char* MASK_DETECTOR_V2_MODEL_NAME = "mask_detector_v2.zomerlin.enc";
inline constexpr const char* MASK_DETECTOR_V2_DOWNLOAD_NAME = "download_mask_detector_v2.sh";

// The model files this build packs itself (models/CMakeLists.txt, into
// <build>/models; installed in <prefix>/share/zmsdk/models). The others
// above are not part of this project.
inline constexpr const char* kPackedModelFiles[] = {
    BLINK_DETECTOR_V1_MODEL_NAME,
    BODY_POSE_MODEL,
    FACE_LANDMARKS_V2_MODEL_NAME,
    OBJECT_DETECTOR_V1_MODEL_NAME,
};

}  // namespace Zomerlin
