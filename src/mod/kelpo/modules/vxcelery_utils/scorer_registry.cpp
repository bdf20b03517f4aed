#include "mod/kelpo/modules/vxcelery_utils/scorer_registry.hpp"

namespace zx::scorer::registry {

// clang-format off
const std::array<row, 38> rows{{
    {"standard", "标准差", "calculateStandard", "标准差", 1, 1},
    {"win_rate", "胜率", "calculateWinRate", "胜率", 5, 7},
    {"benchmark_win_rate", "相对基准胜率", "calculateBenchmarkWinRate", "单日收益率大于单日基准收益率的天数/总天数", 6, 8},
    {"annual_yield", "年化收益率", "calculateAnnualizedReturns", "年化收益率", 3, 3},
    {"max_drawdown", "历史最大回撤", "calculateMaxDrawdown", "最大回撤", 13, 18},
    {"alpha", "阿尔法", "calculateAlpha", "非系统性风险alpha,是投资者获得与市场波动无关的回报，一般用来度量投资者的投资技艺,alpha=策略年化收益率-策略无风险收益-beta*(基准年化收益率-策略无风险收益)", 21, 26},
    {"win_loss_ratio", "盈亏比", "calculateAssetWinLossRatio", "盈亏比", 14, 19},
    {"beta", "贝塔", "calculateBeta", "表示投资的系统性风险，反映了策略对大盘变化的敏感性,beta= 策略每日收益与基准每日收益的协方差/基准每日收益的方差", 18, 23},
    {"sharpe_ratio", "夏普比率", "calculateSharpeRatio", "夏普比率。表示每承受一单位总风险，会产生多少的超额报酬，可以同时对策略的收益与风险进行综合考虑.(策略年化收益率-策略无风险收益)/策略收益波动率", 27, 32},
    {"information_ratio", "信息比率", "calculateInformationRatio", "信息率，用以衡量每单位的非系统风险（主动风险）可得到的超额报酬（主动报酬），简言之，就是策略的选股能力, IR=(策略每日收益 − 基准每日收益)的年化均值 / (策略每日收益 − 基准每日收益)的年化标准差", 26, 31},
    {"volatility", "策略收益波动率", "calculateVolatility", "策略收益波动率=sqrt( sum( (策略每日收益率 - 策略每日平均收益率)^2 )/(n-1))", 15, 20},
    {"benchmark_volatility", "基准收益波动率", "calculateBenchmarkVolatility", "基准收益波动率", 16, 21},
    {"max_volatility", "区间波动率", "calculateMaxVolatility", "区间波动率，(最大总资产-最小总资产)/最小总资产", 17, 22},
    {"trade_times", "交易次数", "calculateTradeTimes", "交易次数", 12, 17},
    {"win_times", "盈利次数", "calculateWinTimes", "盈利次数", 10, 12},
    {"loss_times", "亏损次数", "calculateLossTimes", "亏损次数", 11, 16},
    {"average_loss_yield", "平均亏损率", "calculateAverageLossYield", "平均亏损率=总亏损率/亏损次数", 7, 9},
    {"average_win_yield", "平均盈利率", "calculateAverageWinYield", "平均盈利率=总盈利率/盈利次数", 8, 10},
    {"average_win_loss_ratio", "平均盈亏比", "calculateAverageWinLossRatio", "平均盈亏比=平均盈利率/平均亏损率", 9, 11},
    {"top5Win_ratio", "前5%收益占比", "calculateTopPercentIncomeRatio", "前5%收益占比, 收益>0且最高的前5%收益和占所有收益>0的收益比例", 29, 34},
    {"beta+", "贝塔+", "calculateDualBeta", "回测期间，大盘涨的日期，策略的beta值，表示大盘上行时策略与大盘的关系", 19, 24},
    {"beta-", "贝塔-", "calculateDualBeta", "回测期间，大盘跌的日期，策略的beta值，表示大盘下行时策略与大盘的关系", 20, 25},
    {"alpha+", "阿尔法+", "calculateDualAlpha", "回测期间，大盘涨的日期，策略的alpha值", 22, 27},
    {"alpha-", "阿尔法-", "calculateDualAlpha", "回测期间，大盘跌的日期，策略的alpha值", 23, 28},
    {"treynor_ratio", "特雷诺比率", "calculateTreynorRatio", "含有系统风险的考虑, T = [策略年化收益率 − 策略无风险收益] / beta", 24, 29},
    {"kelly_score", "科里值", "calculateKellyScore", "一是赢的次数更多，二是每次赢都比输的时候多很多， 公式为: f = p – q/b 其中 p=胜率, q = 败率 = 1–p, b = 平均获利 / 平均损失", 25, 30},
    {"calmar_ratio", "卡马比率", "calculateCalmarRatio", "Calmar比率描述的是收益和最大回撤之间的关系。计算方式为年化收益率与历史最大回撤之间的比率", 28, 33},
    {"benchmark_annual_yield", "沪深300基准年收益率", "calculateBenchAnnuaReturns", "沪深300基准年收益率", 30, 6},
    {"benchmark_yield", "基准(hs300)收益率", "calculateBenchYield", "基准(hs300)收益率", 31, 5},
    {"yield", "策略收益率", "calculateYield", "策略收益率", 2, 2},
    {"tracking_error", "跟踪误差", "calculateTrackingError", "跟踪误差", 34, 15},
    {"downside_risk", "策略收益下行波动率", "calculateDownsideRisk", "策略收益下行波动率", 33, 14},
    {"sortino", "索提诺比率", "calculateSortino", "索提诺比率", 32, 13},
    {"average_yield", "平均收益率", "calculateAverageYield", "平均收益率", 4, 4},
    {"average_extra_yield", "平均超额收益率", "calculateAverage_Extra_Yield", "收益率相对于基准的超额收益率的均值", 35, 35},
    {"exceed_annual_yield", "超额年化收益率", "calcExceedAnnualYield", "超额年化收益率", 36, 36},
    {"stock_score", "股票评分标准", "calculateStockScore", "股票评分标准0.3夏普比率0.3超额收益率0.15年化波动率0.25最大回撤", 37, 37},
    {"futures_score", "期货评分标准", "calculateFuturesScore", "期货评分标准0.4夏普比率0.4年化收益率0.2最大回撤", 38, 38},
}};
// clang-format on

const std::array<const char*, 5> percent_keys{"win_rate", "benchmark_win_rate", "annual_yield",
                                              "max_drawdown", "alpha"};

}  // namespace zx::scorer::registry
