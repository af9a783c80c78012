// Answer decoding, two ways. Any bytes at all give well-formed UTF-8 or a
// refusal (decoding_error). And a round trip: a listing of titles of one
// language, picked by the input, encoded here by ICU in
// an encoding of that language (UTF-8, GB18030, Shift_JIS, EUC-KR, Big5),
// decodes to the very text it was made from or is refused; never to other
// text. A decoder that gave "" or guessed the encoding wrong fails the second.
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "mirror/listing/text_decoding.h"

namespace {

bool well_formed_utf8(const std::string& text)
{
    UErrorCode status = U_ZERO_ERROR;
    int32_t units = 0;
    u_strFromUTF8(nullptr, 0, &units, text.data(), static_cast<int32_t>(text.size()), &status);
    return status == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(status);
}

std::string convert(const std::string& bytes, const char* to, const char* from)
{
    UErrorCode status = U_ZERO_ERROR;
    const auto length = static_cast<int32_t>(bytes.size());
    const int32_t needed = ucnv_convert(to, from, nullptr, 0, bytes.data(), length, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) std::abort();
    std::string out(static_cast<std::size_t>(needed), '\0');
    status = U_ZERO_ERROR;
    ucnv_convert(to, from, out.data(), needed, bytes.data(), length, &status);
    if (U_FAILURE(status)) std::abort();
    return out;
}

struct language {
    const char* encoding;
    // Titles as people write them. Detection reads the text's statistics,
    // so the input picks whole titles, each once, not runs of one character.
    std::vector<std::string> titles;
};

// Only the titles the encoding writes whole: a character it lacks would be
// substituted, and the round trip would fail for the harness's sake.
language written_whole(const char* encoding, const std::vector<std::string>& titles)
{
    language lang{encoding, {}};
    for (const std::string& title : titles)
        if (convert(convert(title, encoding, "UTF-8"), "UTF-8", encoding) == title) lang.titles.push_back(title);
    return lang;
}

const std::vector<std::string> simplified = {
    "夏日的海边与少女的回忆", "星空下的城市夜景插画",     "秋天的枫叶和温暖的午后阳光",
    "春天的花朵与可爱的猫咪", "雨后的街道和安静的咖啡馆", "冬天的雪景与温柔的少年",
    "海边的灯塔和远方的船只", "森林里的小屋与萤火虫",     "夜晚的天空中飘着烟花",
    "图书馆里读书的女孩",     "樱花树下的约定",           "月光下的古老城堡"};
const std::vector<std::string> traditional = {
    "夏日的海邊與少女的回憶", "星空下的城市夜景插畫",     "秋天的楓葉和溫暖的午後陽光",
    "春天的花朵與可愛的貓咪", "雨後的街道和安靜的咖啡館", "冬天的雪景與溫柔的少年",
    "海邊的燈塔和遠方的船隻", "森林裡的小屋與螢火蟲",     "夜晚的天空中飄著煙火",
    "圖書館裡讀書的女孩",     "櫻花樹下的約定",           "月光下的古老城堡"};
const std::vector<std::string> japanese = {"夏の海と少女の思い出",   "星空の下の街の夜景",     "秋の紅葉と暖かい午後",
                                           "春の花とかわいい猫",     "雨上がりの静かな喫茶店", "冬の雪景色と優しい少年",
                                           "海辺の灯台と遠くの船",   "森の小屋と蛍の光",       "夜空に咲く花火",
                                           "図書館で本を読む女の子", "桜の木の下の約束",       "月明かりの古いお城"};
const std::vector<std::string> korean = {
    "여름 바다와 소녀의 추억", "별빛 아래 도시의 야경",      "가을 단풍과 따뜻한 오후", "봄꽃과 귀여운 고양이",
    "비 온 뒤의 조용한 카페",  "겨울 눈 풍경과 다정한 소년", "바닷가의 등대와 먼 배",   "숲속의 작은 집과 반딧불",
    "밤하늘에 피는 불꽃놀이",  "도서관에서 책을 읽는 소녀",  "벚나무 아래의 약속",      "달빛 아래 오래된 성"};

std::vector<std::string> every_title()
{
    std::vector<std::string> all;
    for (const auto* titles : {&simplified, &traditional, &japanese, &korean})
        all.insert(all.end(), titles->begin(), titles->end());
    return all;
}

const std::vector<language>& languages()
{
    static const std::vector<language> all = {
        written_whole("UTF-8", every_title()), written_whole("GB18030", simplified),
        written_whole("Shift_JIS", japanese),  written_whole("EUC-KR", korean),
        written_whole("Big5", traditional),
    };
    return all;
}

// A listing-like answer: nearly all ASCII, with the language's first four
// titles, as a page has several, then those the input's bytes name.
std::string listing_text(const language& lang, const std::uint8_t* data, std::size_t size)
{
    std::vector<std::size_t> picks = {0, 1, 2, 3};
    for (std::size_t i = 0; i < size; ++i) {
        const std::size_t pick = data[i] % lang.titles.size();
        if (std::find(picks.begin(), picks.end(), pick) == picks.end()) picks.push_back(pick);
    }
    std::string text = R"({"message":"ok","data":[)";
    for (std::size_t i = 0; i < picks.size(); ++i) {
        if (i) text += ',';
        text += R"({"id":)" + std::to_string(83000000 + i) + R"(,"artistId":7,"title":")" + lang.titles[picks[i]] +
                R"(","type":"illust"})";
    }
    return text + "]}";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    try {
        if (!well_formed_utf8(pixiv::decode_answer(bytes))) std::abort();
    } catch (const pixiv::decoding_error&) {}

    if (size == 0) return 0;
    const language& lang = languages()[data[0] % languages().size()];
    const std::string text = listing_text(lang, data + 1, size - 1);
    try {
        if (pixiv::decode_answer(convert(text, lang.encoding, "UTF-8")) != text) std::abort();
    } catch (const pixiv::decoding_error&) {}
    return 0;
}
