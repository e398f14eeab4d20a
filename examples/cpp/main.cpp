// find_faces PHOTO: prints the faces zmsdk finds in a photo.
#include <cstdio>

#include <zm_sdk.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: find_faces PHOTO\n");
        return 2;
    }
    Zomerlin::SDK sdk;
    if (sdk.setImage(std::string(argv[1])) != Zomerlin::ErrorCode::NO_ERROR) {
        std::fprintf(stderr, "%s: cannot read the image\n", argv[1]);
        return 1;
    }
    const auto faces = sdk.detectFaces();
    std::printf("%zu face(s)\n", faces.size());
    for (const auto& face : faces)
        std::printf("box (%.0f, %.0f) - (%.0f, %.0f), score %.3f\n", face.top_left.x, face.top_left.y,
                    face.bottom_right.x, face.bottom_right.y, face.score);
    return 0;
}
