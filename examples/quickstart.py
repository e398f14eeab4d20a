import zmsdk

faces = "../shared/testdata/faces/"                 # the shared test photos
options = zmsdk.ConfigurationOptions()
options.fr_model = zmsdk.LITE                      # compiled in: no model file needed
options.dbms = zmsdk.NONE                          # the collection lives in memory
options.models_path = "build/models"               # or <prefix>/share/zmsdk/models once installed
sdk = zmsdk.SDK(options)
sdk.create_load_collection("people")


def largest_faceprint(photo):
    assert sdk.set_image(photo) == zmsdk.NO_ERROR
    code, faceprint, found = sdk.get_largest_face_feature_vector()
    assert code == zmsdk.NO_ERROR and found
    return faceprint


for name, photo in [("obama", "obama.jpg"), ("obama", "obama1.jpg"), ("biden", "biden.jpg")]:
    code, uuid = sdk.enroll_faceprint(largest_faceprint(faces + photo), name)

sdk.set_image(faces + "two_people.jpg")
for face in sdk.detect_faces():
    code, faceprint = sdk.get_face_feature_vector(face)
    code, found, candidate = sdk.identify_top_candidate(faceprint, threshold=0.4)
    who = candidate.identity if found else "unknown"
    print(f"face at ({face.top_left.x:.0f}, {face.top_left.y:.0f}): {who} "
          f"(probability {candidate.match_probability:.3f})")
