// The help texts of the day columns: a long description, the one-line
// explanation of the simple column picker and its tags. Columns of one
// measure in several sessions share one constant, which speaks of
// "そのセッション" while the column's label names the session.

#include <span>
#include <string_view>

#include "zu225_vavivavu/models/day_columns.hpp"

namespace zu225_vavivavu::models::day_columns {

namespace {

// Both members are views onto string literals, which live as long as the program, so a row can be
// handed out without copying. Filling a row from a temporary std::string would leave it dangling.
struct KeyText {
  std::string_view key;
  std::string_view text;
};

// The span owns nothing: it points at one of the kTags arrays further down, which have static
// storage. Its length comes from the array, so columns with one, two or three tags fit the same
// row type without an end marker.
struct KeyTags {
  std::string_view key;
  std::span<const std::string_view> tags;
};

// clang-format off
constexpr std::string_view kDescWeekday =
    "その取引日の曜日です（ナイトは 前日の夜から始まります）。";
// By this rule an SQ in June is a major one and an SQ in July a minor one.
constexpr std::string_view kDescSqKind =
    "SQ（決済日）の種類です。メジャー SQ は 3・6・9・12 月、ほかの月は マイナー SQ。";
// The wording names no session, because the day, night and whole-day order columns all point here.
constexpr std::string_view kDescHlOrder =
    "そのセッションで 高値と安値の どちらが先に付いたかです。";
// The four words cover the ways of leaving the previous range. With 100 to 200 the day before, 120
// to 180 is inside, 90 to 210 is outside, 120 to 210 breaks up and 90 to 180 breaks down.
constexpr std::string_view kDescPrevRangeRel =
    "前の取引日の高安と 今日の高安の 重なり方です。はらみ＝前日の中に収まった、包み＝前日の高値を超え 安値も割った、上抜け＝高値だけ超えた、下抜け＝安値だけ割った。";
// A doji on either side is enough for the flat result, since there is then no direction to
// compare. Up and up continues; up and down reverses.
constexpr std::string_view kDescNightVsDay =
    "ナイトの実体の向きと 日中の実体の向きを 見比べたものです。継続＝同じ向き、反転＝逆向き、横ばい＝どちらかが十字線で 向きが決まらない。";
// Equality gets a case of its own: open 100 gives bullish at close 105, bearish at 95 and doji at
// exactly 100.
constexpr std::string_view kDescDayCandle =
    "そのセッションの 実体の向きです（寄りより終値が高ければ 陽線）。寄りと終値が同じときは 十字線。";
constexpr std::string_view kDescNightOpen =
    "そのセッションの 最初に付いた価格です。";
constexpr std::string_view kDescNightHigh =
    "そのセッションの いちばん高い価格です。";
constexpr std::string_view kDescNightLow =
    "そのセッションの いちばん安い価格です。";
constexpr std::string_view kDescNightClose =
    "そのセッションの 最後に付いた価格です。";
// The sign is dropped, so open 100 with close 90 reads 10, just like close 110. The direction has
// to come from the matching candle column.
constexpr std::string_view kDescAllBody =
    "そのセッションの 寄り付きと終値の差（実体）です。向きは問いません。";
// The weights matter more than the number of bars: a bar with high 102, low 98 and close 100
// counts as 100. With volume 1 there and volume 3 at 110, the result is (100 + 330) / 4 = 107.5,
// not 105.
constexpr std::string_view kDescVwapDay =
    "日中の 出来高で 重みを付けた 平均の値段です（その日の売買の 平均的な値段）。1 分足ごとに（高値＋安値＋終値）÷ 3 を 出来高で重み付けして 足し合わせ、出来高の合計で割ります。日中の寄り付きから 数え始め、板寄せの足は 数えません（検証画面の VWAP と 同じ値）。";
// The default of 25 is typed into the sentence, as are the defaults in the indicator texts below.
// Nothing here reads them from a parameter definition, so a changed default needs its text edited
// by hand.
constexpr std::string_view kDescSma =
    "指定した本数の 終値の平均です（既定 25 本）。本数と時間足は「詳しく」で決めます。";
constexpr std::string_view kDescEma =
    "直近の終値を 重く見る 移動平均です（既定 12 本）。単純な平均より 値動きに早く付いてきます。";
constexpr std::string_view kDescRsi =
    "上がった幅と 下がった幅の 割合です（既定 9 本）。70 以上で 買われ過ぎ、30 以下で 売られ過ぎと読みます。0〜100 の範囲で指定します。";
// The range is spelled out because this is a signed scale: 0 is the middle here, while for RSI and
// %K it is the bottom.
constexpr std::string_view kDescRci =
    "直近の終値の 並び順が どれだけ きれいに 上がっているかです（既定 9 本）。+100 に近いほど 一本調子の上げ、−100 に近いほど 一本調子の下げ。−100〜100 の範囲で指定します（ほかの割合と違って マイナスがあります）。";
constexpr std::string_view kDescMacd =
    "短期と長期の 移動平均の差です（既定 12 本と 26 本）。0 より上なら 短期が上＝上向き。";
constexpr std::string_view kDescMacdSignal =
    "MACD を さらに平均した線です（既定 9 本）。MACD がこれを 上に抜けたら 上向きの合図と読みます。";
// With MACD at 30 and its signal at 20 the difference is 10; it reaches 0 where the two lines
// cross.
constexpr std::string_view kDescMacdHist =
    "MACD と シグナルの差です。0 より上なら MACD が シグナルより上にいます。";
// With a low of 100 and a high of 200 over the window, a close of 150 reads 50.
constexpr std::string_view kDescStcK =
    "直近の高値・安値の中で 終値がどこなのか割合です（既定 13 本）。安値を 0、高値を 100 として考えます。0〜100 の範囲で指定します。";
constexpr std::string_view kDescStcD =
    "%K を ならした線です（既定 5 本）。%K より 動きがゆるやかになります。";
// The three stochastic texts form a chain: this line smooths %D, which itself smooths %K, so a
// change to the wording of one step affects how the next one reads.
constexpr std::string_view kDescStcSlowD =
    "%D を もう一度 ならした線です（既定 4 本）。いちばん ゆるやかな線です。";
// The cases are told in order of precedence: first both rising or both falling, then the mixed
// shapes judged against an earlier peak or bottom, and trendless only when none of these fits. The
// two "実質" results are separate from the plain ones, so a condition that wants any rise has to
// accept both.
constexpr std::string_view kDescPbTrend =
    "ピークとボトムの 切り上げ・切り下げで見た トレンドです。ピークもボトムも切り上げ＝上昇トレンド、どちらも切り下げ＝下降トレンド。混ざった形でも 少し前のピーク（2〜10 個前）を 超えていれば 実質上昇、少し前のボトムを 割っていれば 実質下降。どれでもなければ トレンドレス。ピークとボトムの決め方は「詳しく」の PB 長さ（既定 7 本）。";
// Confirmation is the point of this text: a higher price that is not yet a confirmed peak leaves
// the value as it was.
constexpr std::string_view kDescPbLastPeak =
    "直近で 確定している PB の ピークの値段です。ピークは「詳しく」の PB 長さ（既定 7 本）で決まり、次のピークが 確定するまでは 動きません。";
constexpr std::string_view kDescPbLastBottom =
    "直近で 確定している PB の ボトムの値段です。ボトムは「詳しく」の PB 長さ（既定 7 本）で決まり、次のボトムが 確定するまでは 動きません。";
// This is kept apart from the trend text because the two can disagree: the wave turns on the
// latest break, while the trend compares successive peaks and bottoms.
constexpr std::string_view kDescPbWave =
    "直近のブレイクで 決まる 波の向きです（上昇波動＝次のピークを探している状態）。トレンド（切り上げ・切り下げ）とは 別の見方です。";
// Leaving out the bar itself is what makes a break visible. If the seven bars before it topped out
// at 100 and the bar trades at 120, the line still says 100; counting the bar would lift the line
// to 120.
constexpr std::string_view kDescHlUpper =
    "直近の足の 高値のうち いちばん高い値段です（本数は「詳しく」で変えられます・既定 7 本）。その足自身は 入らず 1 本前までで見るので、チャートに描かれている線と 同じ値になります。";
constexpr std::string_view kDescHlLower =
    "直近の足の 安値のうち いちばん安い値段です（本数は「詳しく」で変えられます・既定 7 本）。その足自身は 入らず 1 本前までで見るので、チャートに描かれている線と 同じ値になります。";
// Both end minutes belong to the window, so 9:00 to 9:30 spans 31 one-minute bars, not 30. To stop
// before a given minute, the end must be set one minute earlier.
constexpr std::string_view kDescIrHigh =
    "「詳しく」で決めた 時間帯の中の いちばん高い値段です（既定は 9:00〜9:30）。時間帯は 日中（8:45〜15:45）の中で決め、開始と終了の分は どちらも含みます。";
constexpr std::string_view kDescIrLow =
    "「詳しく」で決めた 時間帯の中の いちばん安い値段です（既定は 9:00〜9:30）。時間帯は 日中（8:45〜15:45）の中で決め、開始と終了の分は どちらも含みます。";
constexpr std::string_view kDescIrClose =
    "「詳しく」で決めた 時間帯の 最後に付いた値段です（既定は 9:00〜9:30）。時間帯は 日中（8:45〜15:45）の中で決め、開始と終了の分は どちらも含みます。";
// A window that traded between 90 and 120 gives 30, whichever of the two prices came first.
constexpr std::string_view kDescIrRange =
    "「詳しく」で決めた 時間帯の 高値と安値の差です（既定は 9:00〜9:30）。寄り付きからの 30 分が どれくらい動いたか、といった見方ができます。";
constexpr std::string_view kDescDayRange =
    "そのセッションの 高値と安値の差です。";
// The day and night gaps need separate long texts because the reference session swaps: the day
// open is measured against the night close, the night open against the day close. The short picker
// line avoids naming sessions and serves both.
constexpr std::string_view kDescGapDay =
    "前のセッションの終値と 寄り付きとの差です。日中を選ぶと ナイトの終値 → 日中の寄り付き の差になります。";
constexpr std::string_view kDescGapNight =
    "前のセッションの終値と 寄り付きとの差です。ナイトを選ぶと 日中の終値 → ナイトの寄り付き の差になります。";
// This runs from close to close over a whole trading day, unlike the gap, which stops at the open.
// From 100 to 108 it is 8, however much of that came at the open.
constexpr std::string_view kDescPrevChange =
    "前の取引日の終値から 当日の終値までの 差です。";
// A session that does not get back to the earlier close has no number at all, rather than 0 or a
// large value. The yes/no text that follows covers those sessions.
constexpr std::string_view kDescDayBackToNightCloseMin =
    "寄り付いてから 前のセッションの終値まで戻るのに かかった分です（戻らなければ 測れません）。";
constexpr std::string_view kDescDayBackToNightClose =
    "寄り付いた後に 前のセッションの終値まで戻ったかどうかです（いわゆる 窓埋め）。";
// The open lies within the range, so the value cannot go below 0: open 100 and high 115 give 15,
// and an open at the high gives 0.
constexpr std::string_view kDescOpenToHigh =
    "寄りの価格から 高値までの 上げ幅です。寄り付きが高値（寄り天）となった場合は、0 になります。";
constexpr std::string_view kDescOpenToLow =
    "寄りの価格から 安値までの 下げ幅です。寄り付きが安値（寄り底）となった場合は、0 になります。";
// The current day is left out so that a day can be compared with the average without having pushed
// that average up itself.
constexpr std::string_view kDescAvgDayRange =
    "直近 N 取引日の そのセッションの値幅の平均です（N は「詳しく」で変えられます）。当日は含めません。";
// With the average at 100 today and at 98 five trading days ago, the value is 2. The text warns
// about the chart because 25 bars there need not be 25 trading days.
constexpr std::string_view kDescSma25Slope5 =
    "日中終値の 25 取引日平均が 5 取引日で どれだけ動いたかです。0 より上なら 平均が上向き。取引日で数えるので、チャートの 25SMA の傾きとは 別物です。";
// In numbers, a range of 200 to 300 with an open at 270 gives (270 - 200) / 100 = 70 percent.
constexpr std::string_view kDescOpenPos =
    "その日の値幅の中で 寄り付きがどこなのか割合です。その値幅の安値を 0、高値を 100 として考えます。0 だと 寄りが安値で、100 だと 寄りが高値となります。70 だと、寄りは値幅の中で上の方で寄り付いたということになります。0〜100 の範囲で指定します。";
constexpr std::string_view kDescClosePos =
    "その日の値幅の中で 終値がどこなのか割合です。その値幅の安値を 0、高値を 100 として考えます。0 だと 安値で引け、100 だと 高値で引けとなります。70 だと、値幅の中で上の方で引けたということになります。0〜100 の範囲で指定します。";
// A body of 60 in a range of 100 reads 60 whether the candle rose or fell, which is why the text
// tells the reader to add a candle condition for direction.
constexpr std::string_view kDescEfficiency =
    "値幅の内 実体が占める割合です。その値幅を 100 として、100 に近いと ヒゲの少ない一直線の足、0 に近いと 実体がほとんどない足となります。上下の向きは持たないので、向きを決めたいときは ローソク足（陽線・陰線）と重ねてください。0〜100 の範囲で指定します。";
// The night is the numerator: a night range of 150 against a day range of 100 gives 1.5, and the
// reverse gives about 0.67.
constexpr std::string_view kDescRangeRatio =
    "ナイトの値幅が 日中の値幅の 何倍かです（1 で同じ・2 なら ナイトが 2 倍動いた）。";
// The whole day session is the base: 10,000 contracts in the first 30 minutes out of 50,000 give
// 20.
constexpr std::string_view kDescVolOpenShare =
    "日中の出来高のうち 寄りの 30 分に集まった割合です。日中ぜんぶを 100 として、20 なら 5 分の 1 が寄りの 30 分に出たことになります。0〜100 の範囲で指定します。";
constexpr std::string_view kDescVolRel20 =
    "その日の出来高が 直近 20 取引日の平均の 何倍かです（1.3 なら 平均より 3 割多い）。";
// Unlike the positions within a single day, this is not bounded by 0 and 100. With a range of 100
// to 200, a close at 210 reads 110, so an upper limit of 100 in a filter would drop the days that
// made new highs.
constexpr std::string_view kDescPosIn20d =
    "直近 20 取引日の 高値と安値の中で 終値がどこなのか割合です。安値を 0、高値を 100 として考えます（80 なら レンジの上のほうで引けた）。0〜100 が目安ですが、レンジを抜けた日（新値を取った日）は その外側の数になります。";
constexpr std::string_view kDescVolDay =
    "そのセッションの 出来高（枚数）です。";
constexpr std::string_view kDescDayBars =
    "その日の日中に 1 分足が 何本あったかです（少ない日は 立会が短い日か 欠けている日）。";
// An unchanged close ends the run: closes of 100, 101, 102 and 102 give 1, 2 and 0 for the last
// three days. The down streak resets in the same way, so the two are not above 0 on the same day.
constexpr std::string_view kDescUpStreak =
    "終値が 前の取引日の終値より 高い日が 何日続いたかです（今日で 1 日目なら 1）。前日と同じ値になると 0 になります。下落中も 0 です。";
constexpr std::string_view kDescDownStreak =
    "終値が 前の取引日の終値より 低い日が 何日続いたかです（今日で 1 日目なら 1）。前日と同じ値になると 0 になります。上昇中も 0 です。";
// Minutes are counted from the session's own open, so one text serves the day, night and whole-day
// columns.
constexpr std::string_view kDescTDayHigh =
    "寄り付きから 高値を付けるまでに かかった分です（寄り付きが高値なら 0）。";
constexpr std::string_view kDescTDayLow =
    "寄り付きから 安値を付けるまでに かかった分です（寄り付きが安値なら 0）。";
// A high at minute 20 and a low at minute 50 give 30, and so does the opposite order. Which came
// first has to be read from the high/low order column.
constexpr std::string_view kDescHlMinutes =
    "高値と安値の 間の分です（どちらが先でも 正の数で出ます）。";
constexpr std::string_view kDescIsMonthStart =
    "その月の 最初の取引日かどうかです。";
constexpr std::string_view kDescIsMonthEnd =
    "その月の 最後の取引日かどうかです。";
constexpr std::string_view kDescIsHolidayTrading =
    "国民の祝日に 取引が行われた日です（祝日でも 先物は動きます）。検証画面の［祝日取引］フィルターと 同じカレンダーで見ています。";
// The flag looks forward to the evening after the day session. For a US holiday on a Thursday it
// is the Thursday row that says yes. A year without a holiday list yields no value, which differs
// from "no".
constexpr std::string_view kDescIsUsHoliday =
    "その日が ニューヨーク証券取引所の休場日（米国の日付）かどうかです。その日の日中のあと、夜に米国株の取引がありません。短縮取引の日は入れていません。休場日の一覧が無い年は 測れません。";
// This is the counterpart that looks back: with the same Thursday holiday, the Friday row says
// yes, because its night session began on Thursday evening. It is the one to use when filtering
// night columns.
constexpr std::string_view kDescIsUsHolidayAfter =
    "この日の ナイト（前の夜）が ニューヨーク証券取引所の休場日の夜かどうかです。ナイトの列は 米国株の取引が無い夜の値動きになります。短縮取引の日は入れていません。休場日の一覧が無い年は 測れません。";
constexpr std::string_view kDescNightLinkUncertain =
    "ナイトと日中の 結び付きが はっきりしない日です（祝日の前後など）。はい の日は ナイト基準の数字を 割り引いて見てください。";

// Several keys may point at one constant, so editing a shared text changes the help of each column
// listed with it. Indicator columns such as sma or pb_trend have a row here but none in the two
// picker tables, which makes this the widest of the three.
constexpr KeyText kDescriptions[] = {
    {"weekday", kDescWeekday},
    {"sq_kind", kDescSqKind},
    {"hl_order", kDescHlOrder},
    {"night_hl_order", kDescHlOrder},
    {"all_hl_order", kDescHlOrder},
    {"prev_range_rel", kDescPrevRangeRel},
    {"night_vs_day", kDescNightVsDay},
    {"day_candle", kDescDayCandle},
    {"night_candle", kDescDayCandle},
    {"all_candle", kDescDayCandle},
    {"night_open", kDescNightOpen},
    {"day_open", kDescNightOpen},
    {"night_high", kDescNightHigh},
    {"day_high", kDescNightHigh},
    {"all_high", kDescNightHigh},
    {"night_low", kDescNightLow},
    {"day_low", kDescNightLow},
    {"all_low", kDescNightLow},
    {"night_close", kDescNightClose},
    {"day_close", kDescNightClose},
    {"all_body", kDescAllBody},
    {"night_body", kDescAllBody},
    {"body", kDescAllBody},
    {"vwap_day", kDescVwapDay},
    {"sma", kDescSma},
    {"ema", kDescEma},
    {"rsi", kDescRsi},
    {"rci", kDescRci},
    {"macd", kDescMacd},
    {"macd_signal", kDescMacdSignal},
    {"macd_hist", kDescMacdHist},
    {"stc_k", kDescStcK},
    {"stc_d", kDescStcD},
    {"stc_slow_d", kDescStcSlowD},
    {"pb_trend", kDescPbTrend},
    {"pb_last_peak", kDescPbLastPeak},
    {"pb_last_bottom", kDescPbLastBottom},
    {"pb_wave", kDescPbWave},
    {"hl_upper", kDescHlUpper},
    {"hl_lower", kDescHlLower},
    {"ir_high", kDescIrHigh},
    {"ir_low", kDescIrLow},
    {"ir_close", kDescIrClose},
    {"ir_range", kDescIrRange},
    {"day_range", kDescDayRange},
    {"night_range", kDescDayRange},
    {"all_range", kDescDayRange},
    {"gap_day", kDescGapDay},
    {"gap_night", kDescGapNight},
    {"prev_change", kDescPrevChange},
    {"day_back_to_night_close_min", kDescDayBackToNightCloseMin},
    {"night_back_to_day_close_min", kDescDayBackToNightCloseMin},
    {"day_back_to_night_close", kDescDayBackToNightClose},
    {"night_back_to_day_close", kDescDayBackToNightClose},
    {"open_to_high", kDescOpenToHigh},
    {"night_open_to_high", kDescOpenToHigh},
    {"all_open_to_high", kDescOpenToHigh},
    {"open_to_low", kDescOpenToLow},
    {"night_open_to_low", kDescOpenToLow},
    {"all_open_to_low", kDescOpenToLow},
    {"avg_day_range", kDescAvgDayRange},
    {"avg_night_range", kDescAvgDayRange},
    {"avg_all_range", kDescAvgDayRange},
    {"sma25_slope5", kDescSma25Slope5},
    {"open_pos", kDescOpenPos},
    {"night_open_pos", kDescOpenPos},
    {"all_open_pos", kDescOpenPos},
    {"close_pos", kDescClosePos},
    {"night_close_pos", kDescClosePos},
    {"all_close_pos", kDescClosePos},
    {"efficiency", kDescEfficiency},
    {"night_efficiency", kDescEfficiency},
    {"all_efficiency", kDescEfficiency},
    {"range_ratio", kDescRangeRatio},
    {"vol_open_share", kDescVolOpenShare},
    {"vol_rel_20", kDescVolRel20},
    {"night_vol_rel_20", kDescVolRel20},
    {"all_vol_rel_20", kDescVolRel20},
    {"pos_in_20d", kDescPosIn20d},
    {"vol_day", kDescVolDay},
    {"vol_all", kDescVolDay},
    {"vol_night", kDescVolDay},
    {"day_bars", kDescDayBars},
    {"up_streak", kDescUpStreak},
    {"down_streak", kDescDownStreak},
    {"t_day_high", kDescTDayHigh},
    {"t_night_high", kDescTDayHigh},
    {"all_t_high", kDescTDayHigh},
    {"t_day_low", kDescTDayLow},
    {"t_night_low", kDescTDayLow},
    {"all_t_low", kDescTDayLow},
    {"hl_minutes", kDescHlMinutes},
    {"night_hl_minutes", kDescHlMinutes},
    {"all_hl_minutes", kDescHlMinutes},
    {"is_month_start", kDescIsMonthStart},
    {"is_month_end", kDescIsMonthEnd},
    {"is_holiday_trading", kDescIsHolidayTrading},
    {"is_us_holiday", kDescIsUsHoliday},
    {"is_us_holiday_after", kDescIsUsHolidayAfter},
    {"night_link_uncertain", kDescNightLinkUncertain},
};

// The short lines are written separately and not cut from the long texts, so a change of meaning
// has to be made in both places.
constexpr std::string_view kLineWeekday =
    "取引日の曜日（ナイトは前日の夜から）";
constexpr std::string_view kLineSqKind =
    "SQかどうか　メジャー（3・6・9・12 月）／マイナー（それ以外）";
constexpr std::string_view kLineHlOrder =
    "高値と安値どちらが先に付いたか";
constexpr std::string_view kLinePrevRangeRel =
    "前の取引日の高値安値を比べる　はらみ／包み／上抜け／下抜け";
constexpr std::string_view kLineNightVsDay =
    "ナイトと日中の向きの比較　継続（同じ向き）／反転（逆）／横ばい（十字線）";
constexpr std::string_view kLineDayCandle =
    "ローソク足（陽線、陰線、十字線）";
constexpr std::string_view kLineNightOpen =
    "寄り（そのセッションで 最初に付いた価格・始値）";
constexpr std::string_view kLineNightHigh =
    "高値（そのセッションで いちばん高い価格）";
constexpr std::string_view kLineNightLow =
    "安値（そのセッションで いちばん安い価格）";
constexpr std::string_view kLineNightClose =
    "引け（そのセッションで 最後に付いた価格・終値）";
constexpr std::string_view kLineAllBody =
    "実体（終値-寄り）※向きは問わない";
constexpr std::string_view kLineDayRange =
    "値幅（高値-安値）";
// One line is enough for both gap columns, since "前セッション" fits either direction.
constexpr std::string_view kLineGapDay =
    "寄りギャップ（前セッションの終値と寄りの差）";
constexpr std::string_view kLinePrevChange =
    "前の取引日比（前の終値から当日終値までの差）";
// The note about filled days tells the reader that the other days have no time to show, not a time
// of 0.
constexpr std::string_view kLineDayBackToNightCloseMin =
    "寄りギャップを埋めるのにかかった時間（分）※ギャップを埋めた日のみ";
constexpr std::string_view kLineDayBackToNightClose =
    "寄りギャップを埋めたかどうか";
constexpr std::string_view kLineOpenToHigh =
    "寄りから高値までの上げ幅（寄り天なら 0）";
constexpr std::string_view kLineOpenToLow =
    "寄りから安値までの下げ幅（寄り底なら 0）";
// Here the sharing is the other way round from the gaps: the long text is common to the three
// averages, while each short line names its session.
constexpr std::string_view kLineAvgDayRange =
    "日中値幅のN日平均（当日は含めない）";
constexpr std::string_view kLineAvgNightRange =
    "ナイト値幅のN日平均（当日は含めない）";
constexpr std::string_view kLineAvgAllRange =
    "取引日値幅のN日平均（当日は含めない）";
constexpr std::string_view kLineOpenPos =
    "値幅の中で寄りがどこか（安値 0・高値 100）";
constexpr std::string_view kLineClosePos =
    "値幅の中で終値がどこか（安値 0・高値 100）";
constexpr std::string_view kLineEfficiency =
    "値幅のうち実体が占める割合（0〜100・100ならヒゲなし）";
constexpr std::string_view kLineRangeRatio =
    "ナイトの値幅が日中の何倍か";
constexpr std::string_view kLineVolRel20 =
    "出来高が直近 20 取引日平均の何倍か";
constexpr std::string_view kLinePosIn20d =
    "直近 20 取引日の高安の中で終値がどこか";
constexpr std::string_view kLineVolDay =
    "出来高（枚数）";
// "同値以下" folds an equal close and a lower one into the same 0, in line with the long text.
constexpr std::string_view kLineUpStreak =
    "連続上昇　終値が前日より高い日が何日続いたか（同値以下は 0）";
constexpr std::string_view kLineDownStreak =
    "連続下落　終値が前日より低い日が何日続いたか（同値以上は 0）";
constexpr std::string_view kLineTDayHigh =
    "寄りから高値までにかかった時間（分）";
constexpr std::string_view kLineTDayLow =
    "寄りから安値までにかかった時間（分）";
constexpr std::string_view kLineHlMinutes =
    "高値と安値の間の時間（分）（どちら先でも正）";
constexpr std::string_view kLineIsMonthStart =
    "その月の最初の取引日か";
constexpr std::string_view kLineIsMonthEnd =
    "その月の最後の取引日か";
constexpr std::string_view kLineIsHolidayTrading =
    "祝日に取引が行われた日か";
constexpr std::string_view kLineIsUsHoliday =
    "米国の休場日か（その日の夜、米国株の取引が無い）";
constexpr std::string_view kLineIsUsHolidayAfter =
    "前の夜のナイトが 米国の休場日の夜か";

// The keys match those of kPickTags, so a column added to the picker needs a row in both tables. A
// row in just one leaves either its line or its tags empty.
constexpr KeyText kPickLines[] = {
    {"weekday", kLineWeekday},
    {"sq_kind", kLineSqKind},
    {"hl_order", kLineHlOrder},
    {"night_hl_order", kLineHlOrder},
    {"all_hl_order", kLineHlOrder},
    {"prev_range_rel", kLinePrevRangeRel},
    {"night_vs_day", kLineNightVsDay},
    {"day_candle", kLineDayCandle},
    {"night_candle", kLineDayCandle},
    {"all_candle", kLineDayCandle},
    {"night_open", kLineNightOpen},
    {"day_open", kLineNightOpen},
    {"night_high", kLineNightHigh},
    {"day_high", kLineNightHigh},
    {"all_high", kLineNightHigh},
    {"night_low", kLineNightLow},
    {"day_low", kLineNightLow},
    {"all_low", kLineNightLow},
    {"night_close", kLineNightClose},
    {"day_close", kLineNightClose},
    {"all_body", kLineAllBody},
    {"night_body", kLineAllBody},
    {"body", kLineAllBody},
    {"day_range", kLineDayRange},
    {"night_range", kLineDayRange},
    {"all_range", kLineDayRange},
    {"gap_day", kLineGapDay},
    {"gap_night", kLineGapDay},
    {"prev_change", kLinePrevChange},
    {"day_back_to_night_close_min", kLineDayBackToNightCloseMin},
    {"night_back_to_day_close_min", kLineDayBackToNightCloseMin},
    {"day_back_to_night_close", kLineDayBackToNightClose},
    {"night_back_to_day_close", kLineDayBackToNightClose},
    {"open_to_high", kLineOpenToHigh},
    {"night_open_to_high", kLineOpenToHigh},
    {"all_open_to_high", kLineOpenToHigh},
    {"open_to_low", kLineOpenToLow},
    {"night_open_to_low", kLineOpenToLow},
    {"all_open_to_low", kLineOpenToLow},
    {"avg_day_range", kLineAvgDayRange},
    {"avg_night_range", kLineAvgNightRange},
    {"avg_all_range", kLineAvgAllRange},
    {"open_pos", kLineOpenPos},
    {"night_open_pos", kLineOpenPos},
    {"all_open_pos", kLineOpenPos},
    {"close_pos", kLineClosePos},
    {"night_close_pos", kLineClosePos},
    {"all_close_pos", kLineClosePos},
    {"efficiency", kLineEfficiency},
    {"night_efficiency", kLineEfficiency},
    {"all_efficiency", kLineEfficiency},
    {"range_ratio", kLineRangeRatio},
    {"vol_rel_20", kLineVolRel20},
    {"night_vol_rel_20", kLineVolRel20},
    {"all_vol_rel_20", kLineVolRel20},
    {"pos_in_20d", kLinePosIn20d},
    {"vol_day", kLineVolDay},
    {"vol_all", kLineVolDay},
    {"vol_night", kLineVolDay},
    {"up_streak", kLineUpStreak},
    {"down_streak", kLineDownStreak},
    {"t_day_high", kLineTDayHigh},
    {"t_night_high", kLineTDayHigh},
    {"all_t_high", kLineTDayHigh},
    {"t_day_low", kLineTDayLow},
    {"t_night_low", kLineTDayLow},
    {"all_t_low", kLineTDayLow},
    {"hl_minutes", kLineHlMinutes},
    {"night_hl_minutes", kLineHlMinutes},
    {"all_hl_minutes", kLineHlMinutes},
    {"is_month_start", kLineIsMonthStart},
    {"is_month_end", kLineIsMonthEnd},
    {"is_holiday_trading", kLineIsHolidayTrading},
    {"is_us_holiday", kLineIsUsHoliday},
    {"is_us_holiday_after", kLineIsUsHolidayAfter},
};

// These arrays must stand before kPickTags and keep static storage, because the constexpr spans
// there hold their addresses.
constexpr std::string_view kTagsWeekday[] = {"暦", "曜日"};
constexpr std::string_view kTagsSqKind[] = {"SQ"};
// Also used for prev_range_rel, which compares highs and lows too, even though it is not about
// their order.
constexpr std::string_view kTagsHlOrder[] = {"高値", "安値"};
constexpr std::string_view kTagsNightVsDay[] = {"向き"};
constexpr std::string_view kTagsDayCandle[] = {"ローソク足"};
constexpr std::string_view kTagsNightOpen[] = {"寄り"};
constexpr std::string_view kTagsNightHigh[] = {"高値"};
constexpr std::string_view kTagsNightLow[] = {"安値"};
constexpr std::string_view kTagsNightClose[] = {"終値"};
constexpr std::string_view kTagsAllBody[] = {"値幅", "終値", "寄り"};
constexpr std::string_view kTagsDayRange[] = {"値幅", "高値", "安値"};
// Shared by the gap sizes and the yes/no gap-fill columns; the variant that measures minutes has
// its own array with an elapsed-time tag added.
constexpr std::string_view kTagsGapDay[] = {"寄り", "ギャップ"};
constexpr std::string_view kTagsDayBackToNightCloseMin[] = {"寄り", "ギャップ", "経過時間"};
constexpr std::string_view kTagsOpenToHigh[] = {"寄り", "高値"};
constexpr std::string_view kTagsOpenToLow[] = {"寄り", "安値"};
// Reused for range_ratio, so a tag about averages added here would also show up on that column.
constexpr std::string_view kTagsAvgDayRange[] = {"値幅"};
constexpr std::string_view kTagsOpenPos[] = {"値幅", "寄り", "位置"};
constexpr std::string_view kTagsClosePos[] = {"値幅", "終値", "位置"};
constexpr std::string_view kTagsEfficiency[] = {"実体", "値幅"};
constexpr std::string_view kTagsVolRel20[] = {"出来高"};
constexpr std::string_view kTagsUpStreak[] = {"連続上昇下落"};
constexpr std::string_view kTagsTDayHigh[] = {"寄り", "高値", "経過時間"};
constexpr std::string_view kTagsTDayLow[] = {"寄り", "安値", "経過時間"};
constexpr std::string_view kTagsHlMinutes[] = {"高値", "安値", "経過時間"};
constexpr std::string_view kTagsIsMonthStart[] = {"暦", "月初"};
constexpr std::string_view kTagsIsMonthEnd[] = {"暦", "月末"};
constexpr std::string_view kTagsIsHolidayTrading[] = {"暦", "祝日取引"};
constexpr std::string_view kTagsIsUsHoliday[] = {"暦", "米国休場"};

// Rows are grouped by tag array, not in the order of the other tables. That has no effect on
// lookups, which go by key.
constexpr KeyTags kPickTags[] = {
    {"weekday", kTagsWeekday},
    {"sq_kind", kTagsSqKind},
    {"hl_order", kTagsHlOrder},
    {"night_hl_order", kTagsHlOrder},
    {"prev_range_rel", kTagsHlOrder},
    {"all_hl_order", kTagsHlOrder},
    {"night_vs_day", kTagsNightVsDay},
    {"day_candle", kTagsDayCandle},
    {"night_candle", kTagsDayCandle},
    {"all_candle", kTagsDayCandle},
    {"night_open", kTagsNightOpen},
    {"day_open", kTagsNightOpen},
    {"night_high", kTagsNightHigh},
    {"day_high", kTagsNightHigh},
    {"all_high", kTagsNightHigh},
    {"night_low", kTagsNightLow},
    {"day_low", kTagsNightLow},
    {"all_low", kTagsNightLow},
    {"night_close", kTagsNightClose},
    {"day_close", kTagsNightClose},
    {"prev_change", kTagsNightClose},
    {"all_body", kTagsAllBody},
    {"night_body", kTagsAllBody},
    {"body", kTagsAllBody},
    {"day_range", kTagsDayRange},
    {"night_range", kTagsDayRange},
    {"all_range", kTagsDayRange},
    {"gap_day", kTagsGapDay},
    {"gap_night", kTagsGapDay},
    {"day_back_to_night_close", kTagsGapDay},
    {"night_back_to_day_close", kTagsGapDay},
    {"day_back_to_night_close_min", kTagsDayBackToNightCloseMin},
    {"night_back_to_day_close_min", kTagsDayBackToNightCloseMin},
    {"open_to_high", kTagsOpenToHigh},
    {"night_open_to_high", kTagsOpenToHigh},
    {"all_open_to_high", kTagsOpenToHigh},
    {"open_to_low", kTagsOpenToLow},
    {"night_open_to_low", kTagsOpenToLow},
    {"all_open_to_low", kTagsOpenToLow},
    {"avg_day_range", kTagsAvgDayRange},
    {"avg_night_range", kTagsAvgDayRange},
    {"avg_all_range", kTagsAvgDayRange},
    {"range_ratio", kTagsAvgDayRange},
    {"open_pos", kTagsOpenPos},
    {"night_open_pos", kTagsOpenPos},
    {"all_open_pos", kTagsOpenPos},
    {"close_pos", kTagsClosePos},
    {"night_close_pos", kTagsClosePos},
    {"all_close_pos", kTagsClosePos},
    {"pos_in_20d", kTagsClosePos},
    {"efficiency", kTagsEfficiency},
    {"night_efficiency", kTagsEfficiency},
    {"all_efficiency", kTagsEfficiency},
    {"vol_rel_20", kTagsVolRel20},
    {"night_vol_rel_20", kTagsVolRel20},
    {"all_vol_rel_20", kTagsVolRel20},
    {"vol_day", kTagsVolRel20},
    {"vol_all", kTagsVolRel20},
    {"vol_night", kTagsVolRel20},
    {"up_streak", kTagsUpStreak},
    {"down_streak", kTagsUpStreak},
    {"t_day_high", kTagsTDayHigh},
    {"t_night_high", kTagsTDayHigh},
    {"all_t_high", kTagsTDayHigh},
    {"t_day_low", kTagsTDayLow},
    {"t_night_low", kTagsTDayLow},
    {"all_t_low", kTagsTDayLow},
    {"hl_minutes", kTagsHlMinutes},
    {"night_hl_minutes", kTagsHlMinutes},
    {"all_hl_minutes", kTagsHlMinutes},
    {"is_month_start", kTagsIsMonthStart},
    {"is_month_end", kTagsIsMonthEnd},
    {"is_holiday_trading", kTagsIsHolidayTrading},
    {"is_us_holiday", kTagsIsUsHoliday},
    {"is_us_holiday_after", kTagsIsUsHoliday},
};
// clang-format on

template <class Entry, size_t N>
const Entry* find(const Entry (&table)[N], std::string_view key) {
  // A linear scan, so the tables need no sorting. The size N is deduced from the array, and a new
  // row is picked up without a count to update.
  for (const Entry& e : table) {
    // The first match wins, so a second row with the same key would never be reached. The pointer
    // goes into the static table and remains usable after the call.
    if (e.key == key) return &e;
  }
  // Matching is exact and no row has an empty key, so an empty or misspelt key ends here, and the
  // callers turn the null into an empty result.
  return nullptr;
}

}  // namespace

// An unknown key gives an empty view, not an error. For example, "night_body" finds the text
// shared by the three body columns, while "nightbody" finds nothing.
std::string_view description(std::string_view key) {
  const KeyText* e = find(kDescriptions, key);
  return e != nullptr ? e->text : std::string_view{};
}

// A column can have a description and still come back empty here: "rsi" does. A caller should
// therefore not take an empty line as proof that the column does not exist.
std::string_view pick_line(std::string_view key) {
  const KeyText* e = find(kPickLines, key);
  return e != nullptr ? e->text : std::string_view{};
}

// The result is a view of the shared array and not a copy, so "gap_day" and "gap_night" return the
// same two tags at the same address. An unknown key gives a span of size 0, which can be looped
// over without a check.
std::span<const std::string_view> pick_tags(std::string_view key) {
  const KeyTags* e = find(kPickTags, key);
  return e != nullptr ? e->tags : std::span<const std::string_view>{};
}

}  // namespace zu225_vavivavu::models::day_columns
