// The two detection-output layers. Both gather candidate boxes, sort them by
// score (a stable sort, so equal scores keep the order in which they were
// found), suppress overlaps, and write rows of
// [label, score, x1, y1, x2, y2] after a leading row count (see
// custom_layers.h).
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "layers/fixed_shape_layer.h"

namespace ncnn::detail {

namespace {

// The label is kept as a float because it is written straight into the float output rows. The area
// is computed once when the candidate is made and reused in every overlap test.
struct Candidate {
    float label;
    float score;
    float x1, y1, x2, y2;
    float area;
};

void sortByScore(std::vector<Candidate>& v) {
    std::stable_sort(v.begin(), v.end(), [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
}

// Boxes that only touch or do not overlap give zero. For example, (0,0,2,2) and (1,1,3,3) give w =
// 2 - 1 = 1 and h = 1, so the intersection is 1.
float intersection(const Candidate& a, const Candidate& b) {
    const float w = std::min(a.x2, b.x2) - std::max(a.x1, b.x1);
    const float h = std::min(a.y2, b.y2) - std::max(a.y1, b.y1);
    return (w <= 0.f || h <= 0.f) ? 0.f : w * h;
}

// Greedy suppression over candidates sorted by score: a candidate is dropped
// when its overlap (intersection over union) with a kept one exceeds the
// threshold.
std::vector<Candidate> suppress(const std::vector<Candidate>& sorted, float threshold) {
    std::vector<Candidate> kept;
    for (const Candidate& c : sorted) {
        bool keep = true;
        for (const Candidate& k : kept) {
            const float inter = intersection(c, k);
            // Union is both areas minus the shared part. For the two 2x2 boxes above it is 4 + 4 -
            // 1 = 7, so IoU = 1/7 ≈ 0.14. Only a strictly greater IoU drops a candidate. `kept`
            // stays in score order because the input is scanned in order.
            const float uni = c.area + k.area - inter;
            if (inter / uni > threshold) {
                keep = false;
                break;
            }
        }
        if (keep) kept.push_back(c);
    }
    return kept;
}

void writeRows(const std::vector<Candidate>& rows, cv::Mat& output) {
    float* out = output.ptr<float>();
    // The first 6-float row holds only the count in element 0. An output of [1, 101, 6] (606
    // floats) therefore holds 100 rows. More rows than that fail the assertion.
    const size_t capacity = output.total() / 6 - 1;
    CV_Assert(rows.size() <= capacity);
    // The zero fill leaves unused rows, and the rest of the count row, at zero.
    std::fill(out, out + output.total(), 0.f);
    out[0] = static_cast<float>(rows.size());
    for (size_t i = 0; i < rows.size(); i++) {
        float* r = out + 6 * (i + 1);
        r[0] = rows[i].label;
        r[1] = rows[i].score;
        r[2] = rows[i].x1;
        r[3] = rows[i].y1;
        r[4] = rows[i].x2;
        r[5] = rows[i].y2;
    }
}

float sigmoid(float x) { return 1.f / (1.f + std::exp(-x)); }

// SSD detection output. Inputs: box offsets (4 per prior), class scores
// (num_class per prior, prior-major), prior boxes (4 per prior, then an
// optional second row of 4 variances per prior).
class DetectionOutputLayer : public FixedShapeLayer {
public:
    explicit DetectionOutputLayer(const cv::dnn::LayerParams& params)
        : FixedShapeLayer(params),
          numClass_(params.get<int>("num_class")),
          numPrior_(params.get<int>("num_prior")),
          priorRows_(params.get<int>("prior_rows")),
          nmsThreshold_(params.get<float>("nms_threshold")),
          nmsTopK_(params.get<int>("nms_top_k")),
          keepTopK_(params.get<int>("keep_top_k")),
          confidenceThreshold_(params.get<float>("confidence_threshold")),
          variances_(paramFloats(params, "variances")) {}

    void forward(cv::InputArrayOfArrays inputsArr, cv::OutputArrayOfArrays outputsArr,
                 cv::OutputArrayOfArrays /*internals*/) override {
        std::vector<cv::Mat> inputs;
        cv::Mat output;
        fetch(inputsArr, outputsArr, inputs, output);
        const size_t n = static_cast<size_t>(numPrior_);
        CV_Assert(inputs.size() == 3 && variances_.size() == 4);
        CV_Assert(inputs[0].total() == 4 * n && inputs[1].total() == n * numClass_ &&
                  inputs[2].total() == 4 * n * priorRows_);
        const float* loc = inputs[0].ptr<float>();
        const float* conf = inputs[1].ptr<float>();
        const float* prior = inputs[2].ptr<float>();
        // With two prior rows, the second block of 4n floats holds variances per prior. Otherwise
        // the four fixed variances apply to every prior.
        const float* var = priorRows_ >= 2 ? prior + 4 * n : nullptr;

        std::vector<float> boxes(4 * n);
        for (size_t i = 0; i < n; i++) {
            const float* l = loc + 4 * i;
            const float* pb = prior + 4 * i;
            const float v0 = var ? var[4 * i] : variances_[0];
            const float v1 = var ? var[4 * i + 1] : variances_[1];
            const float v2 = var ? var[4 * i + 2] : variances_[2];
            const float v3 = var ? var[4 * i + 3] : variances_[3];
            const float pw = pb[2] - pb[0];
            const float ph = pb[3] - pb[1];
            const float pcx = (pb[0] + pb[2]) * 0.5f;
            const float pcy = (pb[1] + pb[3]) * 0.5f;
            // Decoding example: prior (0,0,0.2,0.2), variances 0.1,0.1,0.2,0.2 and offsets
            // (1,0,0,0) give pw = 0.2, pcx = 0.1, cx = 0.1*1*0.2 + 0.1 = 0.12, cy = 0.1, w = h =
            // exp(0)*0.2 = 0.2. The resulting box is (0.02, 0, 0.22, 0.2).
            const float cx = v0 * l[0] * pw + pcx;
            const float cy = v1 * l[1] * ph + pcy;
            const float w = std::exp(v2 * l[2]) * pw;
            const float h = std::exp(v3 * l[3]) * ph;
            float* b = &boxes[4 * i];
            b[0] = cx - w * 0.5f;
            b[1] = cy - h * 0.5f;
            b[2] = cx + w * 0.5f;
            b[3] = cy + h * 0.5f;
        }

        std::vector<Candidate> all;
        // Each class is thresholded (strictly above), sorted, cut to nmsTopK_ (a value of 0 or
        // less means no cut), and suppressed on its own. Boxes of different classes therefore
        // never suppress each other.
        for (int k = 1; k < numClass_; k++) {  // class 0 is the background
            std::vector<Candidate> cls;
            for (size_t i = 0; i < n; i++) {
                const float score = conf[i * numClass_ + k];
                if (score > confidenceThreshold_) {
                    const float* b = &boxes[4 * i];
                    cls.push_back({static_cast<float>(k), score, b[0], b[1], b[2], b[3], (b[2] - b[0]) * (b[3] - b[1])});
                }
            }
            sortByScore(cls);
            if (nmsTopK_ > 0 && cls.size() > static_cast<size_t>(nmsTopK_)) cls.resize(nmsTopK_);
            const std::vector<Candidate> kept = suppress(cls, nmsThreshold_);
            all.insert(all.end(), kept.begin(), kept.end());
        }
        // The stable final sort keeps equal scores in class order. keepTopK_ of 0 or less keeps
        // all rows.
        sortByScore(all);
        if (keepTopK_ > 0 && all.size() > static_cast<size_t>(keepTopK_)) all.resize(keepTopK_);
        writeRows(all, output);
    }

private:
    int numClass_, numPrior_, priorRows_;
    float nmsThreshold_;
    int nmsTopK_, keepTopK_;
    float confidenceThreshold_;
    std::vector<float> variances_;
};

// Yolo v3 detection output over one or more [1, boxes*(5+classes), h, w]
// inputs; see the graph builder for the parameters.
class Yolov3DetectionOutputLayer : public FixedShapeLayer {
public:
    explicit Yolov3DetectionOutputLayer(const cv::dnn::LayerParams& params)
        : FixedShapeLayer(params),
          numClass_(params.get<int>("num_class")),
          numBox_(params.get<int>("num_box")),
          confidenceThreshold_(params.get<float>("confidence_threshold")),
          nmsThreshold_(params.get<float>("nms_threshold")),
          biases_(paramFloats(params, "biases")),
          mask_(paramInts(params, "mask")),
          anchorsScale_(paramFloats(params, "anchors_scale")) {}

    void forward(cv::InputArrayOfArrays inputsArr, cv::OutputArrayOfArrays outputsArr,
                 cv::OutputArrayOfArrays /*internals*/) override {
        std::vector<cv::Mat> inputs;
        cv::Mat output;
        fetch(inputsArr, outputsArr, inputs, output);
        const int perBox = 5 + numClass_;
        // Input b uses anchorsScale_[b] and the mask entries b*numBox_ to b*numBox_ + numBox_ - 1.
        // Those entries select (w, h) pairs in biases_.
        CV_Assert(anchorsScale_.size() >= inputs.size() && mask_.size() >= inputs.size() * numBox_);
        std::vector<Candidate> all;
        for (size_t b = 0; b < inputs.size(); b++) {
            const cv::Mat& in = inputs[b];
            // Each box owns perBox consecutive planes: x, y, w, h and objectness, then one score
            // per class.
            CV_Assert(in.dims == 4 && in.size[1] == numBox_ * perBox);
            const int h = in.size[2], w = in.size[3];
            const size_t plane = static_cast<size_t>(h) * w;
            const float netW = anchorsScale_[b] * w;
            const float netH = anchorsScale_[b] * h;
            for (int pp = 0; pp < numBox_; pp++) {
                const int anchor = mask_[b * numBox_ + pp];
                CV_Assert(anchor >= 0 && 2 * static_cast<size_t>(anchor) + 1 < biases_.size());
                const float biasW = biases_[2 * anchor];
                const float biasH = biases_[2 * anchor + 1];
                const float* base = in.ptr<float>() + static_cast<size_t>(pp) * perBox * plane;
                for (int i = 0; i < h; i++) {
                    for (int j = 0; j < w; j++) {
                        const size_t at = static_cast<size_t>(i) * w + j;
                        // The argmax is taken over raw scores, which picks the same class as the
                        // argmax of their sigmoids. On ties the lowest index wins.
                        int classIndex = 0;
                        float classScore = -FLT_MAX;
                        for (int q = 0; q < numClass_; q++) {
                            const float s = base[(5 + q) * plane + at];
                            if (s > classScore) {
                                classIndex = q;
                                classScore = s;
                            }
                        }
                        // Confidence is sigmoid(objectness) times sigmoid(best class score). A
                        // value equal to the threshold passes.
                        const float confidence = sigmoid(base[4 * plane + at]) * sigmoid(classScore);
                        if (confidence < confidenceThreshold_) continue;
                        // The centre is in fractions of the grid. For example, j = 3, w = 13 and
                        // sigmoid 0.5 give 3.5/13 ≈ 0.269.
                        const float cx = (j + sigmoid(base[at])) / w;
                        const float cy = (i + sigmoid(base[plane + at])) / h;
                        // The size is normalised by netW = anchorsScale * w. For example, scale 32
                        // and w = 13 give 416, so anchor width 116 with tw = 0 gives 116/416 ≈
                        // 0.279.
                        const float bw = std::exp(base[2 * plane + at]) * biasW / netW;
                        const float bh = std::exp(base[3 * plane + at]) * biasH / netH;
                        // Labels start at 1, as in the SSD layer where class 0 is skipped.
                        all.push_back({static_cast<float>(classIndex + 1), confidence, cx - bw * 0.5f, cy - bh * 0.5f,
                                       cx + bw * 0.5f, cy + bh * 0.5f, bw * bh});
                    }
                }
            }
        }
        // Unlike the SSD layer, suppression runs over all classes together with no top-k cut. A
        // box can therefore suppress one of another class.
        sortByScore(all);
        writeRows(suppress(all, nmsThreshold_), output);
    }

private:
    int numClass_, numBox_;
    float confidenceThreshold_, nmsThreshold_;
    std::vector<float> biases_;
    std::vector<int> mask_;
    std::vector<float> anchorsScale_;
};

}  // namespace

cv::Ptr<cv::dnn::Layer> createDetectionOutputLayer(cv::dnn::LayerParams& params) {
    return cv::makePtr<DetectionOutputLayer>(params);
}

cv::Ptr<cv::dnn::Layer> createYolov3DetectionOutputLayer(cv::dnn::LayerParams& params) {
    return cv::makePtr<Yolov3DetectionOutputLayer>(params);
}

}  // namespace ncnn::detail
